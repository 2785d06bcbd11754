// The control channel's command interpreter.
#include "tavo_emu_command.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace tavo_emu {

namespace {

constexpr const char *HELP =
    "commands: push P HEX | frame P SERVICE CLIENT HEX [FLAGS] | frames P HEX... | "
    "truncate P HEX KEEP | next P MS | ioctls P | opens P | reset P | clear P | "
    "auto P on|off | hold P on|off | forget-on-sync P on|off | echo SERVICE on|off | "
    "ids P SERVICE";

bool parse_number(const std::string &s, long lo, long hi, long *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string hex_word(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

std::string run_command(modem &m, const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty()) return "error empty command";
  const std::string &cmd = w[0];
  if (cmd == "help") return std::string("ok ") + HELP;
  if (cmd == "echo") {
    long service;
    if (w.size() != 3 || !parse_number(w[1], 1, 255, &service) || (w[2] != "on" && w[2] != "off")) {
      return "error usage: echo SERVICE on|off";
    }
    m.set_echo(static_cast<int>(service), w[2] == "on");
    return "ok";
  }

  long port;
  if (w.size() < 2 || !parse_number(w[1], 0, PORT_COUNT - 1, &port)) {
    return "error usage: " + std::string(HELP);
  }
  const int p = static_cast<int>(port);
  auto result = [](bool ok) { return ok ? std::string("ok") : std::string("error refused"); };
  bytes data;

  if (cmd == "push" && w.size() == 3) {
    if (!from_hex(w[2], &data)) return "error bad hex";
    return result(m.push(p, data));
  }
  if (cmd == "frame" && (w.size() == 5 || w.size() == 6)) {
    long service, client, flags = 0;
    if (!parse_number(w[2], 0, 255, &service) || !parse_number(w[3], 0, 255, &client) ||
        !from_hex(w[4], &data) || (w.size() == 6 && !parse_number(w[5], 0, 255, &flags))) {
      return "error bad frame";
    }
    return result(m.push_frame(p, static_cast<uint8_t>(service), static_cast<uint8_t>(client), data,
                               static_cast<uint8_t>(flags)));
  }
  if (cmd == "frames" && w.size() >= 3) {
    std::vector<bytes> frames;
    for (size_t i = 2; i < w.size(); ++i) {
      if (!from_hex(w[i], &data)) return "error bad hex";
      frames.push_back(data);
    }
    return result(m.push_frames(p, frames));
  }
  if (cmd == "truncate" && w.size() == 4) {
    long keep;
    if (!from_hex(w[2], &data) || !parse_number(w[3], 0, 65536, &keep)) return "error bad args";
    return result(m.push_truncated(p, data, static_cast<size_t>(keep)));
  }
  if (cmd == "next" && w.size() == 3) {
    long ms;
    if (!parse_number(w[2], 0, 3600000, &ms)) return "error bad time-out";
    auto f = m.next_frame(p, std::chrono::milliseconds(ms));
    return f ? "frame " + to_hex(*f) : std::string("timeout");
  }
  if (cmd == "ioctls" && w.size() == 2) {
    std::vector<uint32_t> cmds = m.ioctls(p);
    std::string out = "ok " + std::to_string(cmds.size());
    for (uint32_t c : cmds) out += " " + hex_word(c);
    return out;
  }
  if (cmd == "opens" && w.size() == 2) {
    return "ok " + std::to_string(m.log(p).count(port_event::open));
  }
  if (cmd == "auto" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
    m.set_auto_answers(p, w[2] == "on");
    return "ok";
  }
  if (cmd == "hold" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
    m.set_hold_answers(p, w[2] == "on");
    return "ok";
  }
  if (cmd == "forget-on-sync" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
    m.set_forget_on_sync(p, w[2] == "on");
    return "ok";
  }
  if (cmd == "ids" && w.size() == 3) {
    long service;
    if (!parse_number(w[2], 0, 255, &service)) return "error bad service";
    std::string out = "ok";
    for (uint8_t id : m.granted(p, static_cast<int>(service))) out += " " + std::to_string(id);
    return out;
  }
  if (cmd == "reset" && w.size() == 2) return result(m.start_reset(p));
  if (cmd == "clear" && w.size() == 2) return result(m.clear_reset(p));
  return "error usage: " + std::string(HELP);
}

}  // namespace tavo_emu
