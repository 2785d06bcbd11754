// A tavo-client session: parses the commands, runs them in order on one connection and
// prints each frame the daemon sends as one line.
#include "tavo_client_cli_session.h"
#include "util/tav_util_clock.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// A raw request fills at most the largest client frame the daemon accepts.
constexpr size_t MAX_RAW_BYTES = TAVO_MAX_CLIENT_FRAME - TAVO_CLIENT_HEADROOM;
// Config power save: the u16 values that fit in the block from offset 12.
constexpr size_t MAX_PWR_SAVE_VALUES = TAVO_PWR_SAVE_BLOCK_VALUES;

// Parses all of s as one number from 0 to max. Base 0 lets strtoull pick the base from the prefix,
// so "16", "0x10" and "020" all give 16. On failure *out keeps its old value.
bool parse_u32(const std::string &s, uint32_t max, uint32_t *out) {
  // Signs are refused up front because strtoull accepts them and would turn "-1" into a huge
  // positive number instead of failing.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  char *end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so a value left
  // by an earlier call would otherwise look like a failure.
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // A word with no digits leaves end at its start and "12x" leaves it at the x, so one test
  // refuses both. The range is checked on the wide value, before the cast could cut it down.
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// "V,V,..." of 16-bit values.
bool parse_u16_list(const std::string &s, std::vector<uint16_t> *out) {
  out->clear();
  std::istringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    uint32_t v = 0;
    if (!parse_u32(item, 0xFFFF, &v)) return false;
    out->push_back(static_cast<uint16_t>(v));
  }
  // getline yields no item after a final comma, so "1,2," would pass as two values without the
  // check on the last character. An empty s stops at the first test, before back() is called. A
  // doubled comma has already failed, since parse_u32 refuses the empty item.
  return !out->empty() && s.back() != ',' && out->size() <= MAX_PWR_SAVE_VALUES;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the whole file at path into out. False with *why set when it cannot, or when the
// file is empty or larger than a raw request can be.
bool read_raw_file(const std::string &path, std::vector<uint8_t> *out, std::string *why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  out->clear();
  uint8_t buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same chunk is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "cannot read " + path + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    out->insert(out->end(), buf, buf + n);
    // Reading stops once the limit is passed, so a huge or endless file costs at most one chunk
    // beyond it. The size test after the loop then turns this into the error.
    if (out->size() > MAX_RAW_BYTES) break;
  }
  ::close(fd);
  if (!ok) return false;
  if (out->empty() || out->size() > MAX_RAW_BYTES) {
    *why = path + " must hold 1.." + std::to_string(MAX_RAW_BYTES) + " bytes";
    return false;
  }
  return true;
}

// What a command waits for after it sent its request.
struct expected_reply {
  // False means the command waits for no reply, and then matches() accepts no frame.
  bool any = false;
  uint32_t msg_id = 0;
  uint32_t clnt_txn = 0;
  bool raw = false;  // a raw response comes back as message 0 with the request's clnt_txn
};

// The transaction number decides first: a frame with the right message id but another command's
// number is not this command's reply.
bool matches(const expected_reply &e, const tavo_client_frame &f) {
  if (!e.any || f.hdr.clnt_txn != e.clnt_txn) return false;
  return f.hdr.msg_id == e.msg_id || (e.raw && f.hdr.msg_id == TAVO_MSG_SERVICE);
}

// The requests of the commands, built from the parsed command (client_id: the resolved
// ID of a release). Null for the commands that send no request.
bool request_of(const tavo_cli_command &c, uint8_t client_id, tavoc_request *out) {
  switch (c.op) {
    case tavo_cli_op::register_client:
      *out = tavoc_req_register(c.raw_ind);
      return true;
    case tavo_cli_op::monitor:
      // A monitor registers for system and raw indications, so that it sees everything the
      // daemon can send to a client.
      *out = tavoc_req_register(1);
      return true;
    case tavo_cli_op::unregister_client:
      *out = tavoc_req_unregister();
      return true;
    case tavo_cli_op::get_id:
      *out = tavoc_req_get_client_id(c.port, c.service);
      return true;
    case tavo_cli_op::release:
      *out = tavoc_req_release_client_id(c.port, c.service, client_id);
      return true;
    case tavo_cli_op::raw:
      *out = tavoc_req_raw_ctl(c.port, c.bytes.data(), c.bytes.size());
      return true;
    case tavo_cli_op::version:
      *out = tavoc_req_get_version_info(c.port);
      return true;
    case tavo_cli_op::set_data_format:
      *out = tavoc_req_set_data_format(c.port, c.value, static_cast<uint16_t>(c.link_protocol));
      return true;
    case tavo_cli_op::reg_pwr_save:
      *out = tavoc_req_reg_pwr_save_mode(c.port, c.value);
      return true;
    case tavo_cli_op::config_pwr_save:
      *out = tavoc_req_config_pwr_save(c.port, c.value, static_cast<uint8_t>(c.byte4),
                                       c.values.data(), static_cast<uint32_t>(c.values.size()));
      return true;
    case tavo_cli_op::set_pwr_save:
      *out = tavoc_req_set_pwr_save_mode(c.port, c.value);
      return true;
    case tavo_cli_op::get_pwr_save:
      *out = tavoc_req_get_pwr_save_mode(c.port);
      return true;
    case tavo_cli_op::send:
    case tavo_cli_op::listen:
    case tavo_cli_op::capture:
      return false;
  }
  return false;
}

// A message of the daemon as the frame it came in.
tavo_client_frame frame_of(const tavoc_msg_header &h, const uint8_t *body, size_t len) {
  tavo_client_frame f;
  f.msg_len = static_cast<int32_t>(TAVO_CLIENT_HEADROOM + len);
  f.sock_client_id = h.sock_client_id;
  f.hdr = tavo_client_make_hdr(h.msg_id, h.tavo_client_id, h.clnt_txn, h.conn_id, h.service_id,
                               h.client_id);
  f.hdr.result_code = h.result_code;
  f.hdr.tav_err_code = h.tav_err_code;
  f.hdr.control_flags = h.control_flags;
  if (len > 0) f.body.assign(body, body + len);
  return f;
}

// The completion of a command's request: its answer goes into the inbox like any frame.
void on_done(tavoc_conn *, const tavoc_reply *r, void *user) {
  auto *inbox = static_cast<tavo_cli_inbox *>(user);
  if (r->status == TAVOC_E_DAEMON_GONE || r->status == TAVOC_E_CLOSED) inbox->closed = true;
  if (!r->has_header) return;  // a time-out: the session's own wait reports it
  if (r->header.msg_id == TAVO_MSG_SERVICE) {
    inbox->frames.push_back(frame_of(r->header, r->raw, r->raw_len));
  } else {
    inbox->frames.push_back(frame_of(r->header, r->block, sizeof r->block));
  }
}

}  // namespace

// Takes two digits per round, after skipping at most one ':' before them. "0a:1b" reads 0a at 0,
// steps over the colon at 2 and reads 1b at 3. On failure out may still hold the pairs read so
// far.
bool tavo_cli_parse_hex(const std::string &text, std::vector<uint8_t> *out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    // A colon is skipped only with a pair before it and text after it. In ":0a", "0a:" and
    // "0a::1b" one colon stays in place and fails as a missing or bad digit.
    if (text[i] == ':' && i != 0 && i + 1 < text.size()) ++i;
    if (i + 1 >= text.size()) return false;
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
  }
  return !out->empty();
}

bool tavo_cli_parse_command(const std::string &text, tavo_cli_command *out, std::string *err) {
  std::istringstream in(text);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  *out = tavo_cli_command{};
  auto bad = [&](const char *form) {
    *err = "bad command \"" + text + "\": usage " + form;
    return false;
  };
  if (w.empty()) return bad("a command");
  const std::string &name = w[0];
  auto port_at_1 = [&]() { return w.size() > 1 && parse_u32(w[1], UINT32_MAX, &out->port); };
  if (name == "register") {
    out->op = tavo_cli_op::register_client;
    if (w.size() == 2 && w[1] == "raw") {
      out->raw_ind = 1;
    } else if (w.size() != 1) {
      return bad("register [raw]");
    }
    return true;
  }
  if (name == "unregister") {
    out->op = tavo_cli_op::unregister_client;
    return w.size() == 1 ? true : bad("unregister");
  }
  if (name == "capture") {
    out->op = tavo_cli_op::capture;
    return w.size() == 1 ? true : bad("capture");
  }
  if (name == "monitor") {
    out->op = tavo_cli_op::monitor;
    return w.size() == 1 ? true : bad("monitor (with --count N before the commands)");
  }
  if (name == "get-id") {
    out->op = tavo_cli_op::get_id;
    if (w.size() != 3 || !port_at_1() || !parse_u32(w[2], 255, &out->service)) {
      return bad("get-id PORT SERVICE");
    }
    return true;
  }
  if (name == "release" || name == "send") {
    const bool send = name == "send";
    out->op = send ? tavo_cli_op::send : tavo_cli_op::release;
    const char *form = send ? "send PORT SERVICE ID|last HEXBYTES" : "release PORT SERVICE ID|last";
    if (w.size() != (send ? 5u : 4u) || !port_at_1() || !parse_u32(w[2], 255, &out->service)) {
      return bad(form);
    }
    if (w[3] == "last") {
      out->last_id = true;
    } else if (!parse_u32(w[3], 255, &out->client_id)) {
      return bad(form);
    }
    if (send && !tavo_cli_parse_hex(w[4], &out->bytes)) return bad(form);
    return true;
  }
  if (name == "raw") {
    out->op = tavo_cli_op::raw;
    if (w.size() != 3 || !port_at_1() || !tavo_cli_parse_hex(w[2], &out->bytes)) {
      return bad("raw PORT HEXBYTES");
    }
    return true;
  }
  if (name == "raw-file") {
    out->op = tavo_cli_op::raw;
    if (w.size() != 3 || !port_at_1()) return bad("raw-file PORT FILE");
    std::string why;
    if (!read_raw_file(w[2], &out->bytes, &why)) {
      *err = "bad command \"" + text + "\": " + why;
      return false;
    }
    return true;
  }
  if (name == "version" || name == "get-pwr-save") {
    const bool version = name == "version";
    out->op = version ? tavo_cli_op::version : tavo_cli_op::get_pwr_save;
    if (w.size() != 2 || !port_at_1()) return bad(version ? "version PORT" : "get-pwr-save PORT");
    return true;
  }
  if (name == "reg-pwr-save" || name == "set-pwr-save") {
    const bool reg = name == "reg-pwr-save";
    out->op = reg ? tavo_cli_op::reg_pwr_save : tavo_cli_op::set_pwr_save;
    if (w.size() != 3 || !port_at_1() || !parse_u32(w[2], UINT32_MAX, &out->value)) {
      return bad(reg ? "reg-pwr-save PORT VALUE" : "set-pwr-save PORT VALUE");
    }
    return true;
  }
  if (name == "set-data-format") {
    out->op = tavo_cli_op::set_data_format;
    if ((w.size() != 3 && w.size() != 4) || !port_at_1() ||
        !parse_u32(w[2], UINT32_MAX, &out->value) ||
        (w.size() == 4 && !parse_u32(w[3], 0xFFFF, &out->link_protocol))) {
      return bad("set-data-format PORT QOS [LINK]");
    }
    return true;
  }
  if (name == "config-pwr-save") {
    out->op = tavo_cli_op::config_pwr_save;
    if ((w.size() != 4 && w.size() != 5) || !port_at_1() ||
        !parse_u32(w[2], UINT32_MAX, &out->value) || !parse_u32(w[3], 255, &out->byte4) ||
        (w.size() == 5 && !parse_u16_list(w[4], &out->values))) {
      return bad("config-pwr-save PORT VALUE BYTE [V,V,...]");
    }
    return true;
  }
  if (name == "listen") {
    out->op = tavo_cli_op::listen;
    if (w.size() != 2 || !parse_u32(w[1], 1000000, &out->count) || out->count == 0) {
      return bad("listen N (N >= 1)");
    }
    return true;
  }
  *err = "unknown command \"" + name + "\"";
  return false;
}

void tavo_cli_on_event(tavoc_conn *, const tavoc_event *ev, void *user) {
  auto *inbox = static_cast<tavo_cli_inbox *>(user);
  if (ev->kind == TAVOC_EVENT_DAEMON_GONE) {
    inbox->closed = true;
    return;
  }
  if (ev->kind == TAVOC_EVENT_DAEMON_BACK) return;
  inbox->frames.push_back(frame_of(ev->header, ev->data, ev->len));
}

int tavo_cli_run(tavoc_conn *conn, tavo_cli_inbox *inbox,
                 const std::vector<tavo_cli_command> &commands, const tavo_cli_options &opts,
                 FILE *out, FILE *err) {
  const int timeout_ms = opts.timeout_ms;
  uint32_t unclaimed = 0;  // frames printed while waiting for a reply, not yet listened to
  bool have_granted = false;
  uint32_t granted_id = 0;
  bool failed_reply = false;

  // Waits until a frame is in the inbox (0), the stop descriptor is readable (2), the wait
  // fails or the connection closed (1), or, with a deadline, it passes (3).
  auto wait_frame = [&](long long deadline, bool stoppable) {
    for (;;) {
      if (!inbox->frames.empty()) return 0;
      if (inbox->closed) return 1;
      int wait = -1;
      if (deadline >= 0) {
        const long long left = deadline - tav_util_now_ms();
        if (left <= 0) return 3;
        wait = static_cast<int>(left);
      }
      pollfd p[2] = {{tavoc_fd(conn), POLLIN, 0}, {opts.stop_fd, POLLIN, 0}};
      const int rc = ::poll(p, stoppable && opts.stop_fd >= 0 ? 2 : 1, wait);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        std::fprintf(err, "tavo-client: poll failed: %s\n", std::strerror(errno));
        return 1;
      }
      if (stoppable && opts.stop_fd >= 0 && p[1].revents != 0) return 2;
      if (p[0].revents != 0) tavoc_dispatch(conn);
    }
  };

  // Takes one frame and prints it. Returns 0, or 1 after reporting a time-out or a close.
  // A frame that reports a failure fails the run unless the monitor is just watching.
  auto print_next = [&](tavo_client_frame *f, bool watching) {
    *f = std::move(inbox->frames.front());
    inbox->frames.pop_front();
    std::fprintf(out, "%s\n", tavo_cli_frame_line(opts.style, *f).c_str());
    std::fflush(out);
    if (f->hdr.result_code != 0 && !watching) failed_reply = true;
  };
  auto receive = [&](tavo_client_frame *f, const char *what) {
    const int w = wait_frame(tav_util_now_ms() + timeout_ms, false);
    if (w == 3) {
      std::fprintf(err, "tavo-client: timed out after %d ms waiting for %s\n", timeout_ms, what);
      return 1;
    }
    if (w != 0) {
      std::fprintf(err, "tavo-client: the daemon closed the connection while waiting for %s\n",
                   what);
      return 1;
    }
    print_next(f, false);
    return 0;
  };

  for (const tavo_cli_command &c : commands) {
    uint32_t client_id = c.client_id;
    if (c.last_id) {
      if (!have_granted) {
        std::fprintf(err, "tavo-client: \"last\" names no id: no get-id was granted yet\n");
        return 1;
      }
      client_id = granted_id;
    }
    expected_reply want;
    int rc = TAVOC_OK;
    tavoc_request req;
    if (request_of(c, static_cast<uint8_t>(client_id), &req)) {
      want.any = true;
      want.msg_id = static_cast<uint32_t>(req.kind);
      want.raw = c.op == tavo_cli_op::raw;
      // The library's bound on the request matches the session's wait for its answer; the
      // answer is matched here by its txn as it is printed in order with everything else.
      rc = tavoc_call_async(conn, &req, timeout_ms, on_done, inbox, &want.clnt_txn);
    } else if (c.op == tavo_cli_op::send) {
      // An accepted service message gets no reply; a refusal comes back with its txn and is
      // seen by whatever waits next.
      rc = tavoc_send(conn, c.port, c.service, static_cast<uint8_t>(client_id), c.bytes.data(),
                      c.bytes.size(), nullptr);
    }
    if (rc != TAVOC_OK) {
      std::fprintf(err, "tavo-client: could not send to the daemon: %s\n", tavoc_strerror(rc));
      return 1;
    }

    tavo_client_frame f;
    if (c.op == tavo_cli_op::listen) {
      uint32_t left = c.count;
      const uint32_t taken = unclaimed < left ? unclaimed : left;
      unclaimed -= taken;
      left -= taken;
      for (; left > 0; --left) {
        if (receive(&f, "a frame") != 0) return 1;
      }
    } else if (want.any) {
      for (;;) {
        if (receive(&f, "the reply") != 0) return 1;
        if (matches(want, f)) break;
        ++unclaimed;
      }
      if (c.op == tavo_cli_op::get_id && f.hdr.result_code == 0) {
        tavo_client_id_reply granted{};
        if (tavo_reply_client_id(f.body, &granted) == 0) {
          have_granted = true;
          granted_id = granted.client_id;
        }
      }
    }
    if (failed_reply) return 1;

    if (c.op == tavo_cli_op::monitor) {
      // Frames printed while earlier replies were awaited count as monitored ones.
      const bool counted = opts.monitor_count != 0;
      uint32_t left = counted
                          ? opts.monitor_count -
                                (unclaimed < opts.monitor_count ? unclaimed : opts.monitor_count)
                          : 1;
      unclaimed = 0;
      while (left > 0) {
        const int w = wait_frame(-1, true);
        if (w == 2) return 0;
        if (w != 0) {
          std::fprintf(err,
                       "tavo-client: the daemon closed the connection while waiting for a "
                       "frame\n");
          return 1;
        }
        print_next(&f, true);
        if (counted) --left;
      }
    }
  }
  return 0;
}

int tavo_cli_capture(const std::string &root, tavo_cli_style style, FILE *out, FILE *err) {
  const std::string last = root + "/data/vendor/tavod/tavod-last";
  std::ifstream in(last);
  std::string line;
  // "tavod state recorder file=PATH records=N lost=N payloads=0|1"
  const std::string prefix = "tavod state recorder ";
  if (!std::getline(in, line) || line.rfind(prefix, 0) != 0) {
    std::fprintf(err,
                 "tavo-client: no flight-recorder dump in %s yet (kill -USR2 the daemon to make "
                 "one)\n",
                 last.c_str());
    return 1;
  }
  std::istringstream words(line.substr(prefix.size()));
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::string w; words >> w;) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) fields.emplace_back(w.substr(0, eq), w.substr(eq + 1));
  }
  if (style == tavo_cli_style::json) {
    std::string obj = "{\"event\":\"capture\"";
    for (const auto &f : fields) {
      const bool number =
          !f.second.empty() && f.second.find_first_not_of("0123456789") == std::string::npos;
      obj += ",\"" + f.first + "\":" + (number ? f.second : "\"" + f.second + "\"");
    }
    std::fprintf(out, "%s}\n", obj.c_str());
  } else {
    std::string text = "capture";
    for (const auto &f : fields) text += " " + f.first + "=" + f.second;
    // A host root holds the daemon's paths under it.
    for (const auto &f : fields) {
      if (f.first == "file" && !root.empty()) text += " host_file=" + root + f.second;
    }
    std::fprintf(out, "%s\n", text.c_str());
  }
  return 0;
}
