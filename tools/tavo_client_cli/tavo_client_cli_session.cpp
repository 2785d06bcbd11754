// A tavo-client session: parses the commands, runs them in order on one connection and
// prints each frame the daemon sends as one line.
#include "tavo_client_cli_session.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace {

constexpr size_t MAX_SHOWN_BYTES = 64;  // longer blocks and payloads are cut, with " ..."

bool parse_u32(const std::string &s, uint32_t max, uint32_t *out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_bytes(const uint8_t *p, size_t n, size_t total) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", p[i]);
    if (i != 0) out += ' ';
    out += two;
  }
  if (total > n) out += " ...";
  return out;
}

// The block up to its last non-zero byte, in whole 4-byte words.
std::string block_prefix(const std::vector<uint8_t> &b) {
  size_t last = b.size();
  while (last > 0 && b[last - 1] == 0) --last;
  if (last == 0) return "all zero";
  size_t n = (last + 3) / 4 * 4;
  if (n > b.size()) n = b.size();
  const size_t shown = n < MAX_SHOWN_BYTES ? n : MAX_SHOWN_BYTES;
  return hex_bytes(b.data(), shown, n);
}

bool is_sys_ind(uint32_t msg_id) {
  return msg_id >= TAVO_SYS_IND_PWR_SAVE_MODE && msg_id <= TAVO_SYS_IND_MODEM_OUT_OF_RESET;
}

// What a command waits for after it sent its request.
struct expected_reply {
  bool any = false;
  uint32_t msg_id = 0;
  uint32_t clnt_txn = 0;
  bool raw = false;  // a raw response comes back as message 0 with the request's clnt_txn
};

bool matches(const expected_reply &e, const tavo_client_frame &f) {
  if (!e.any || f.hdr.clnt_txn != e.clnt_txn) return false;
  return f.hdr.msg_id == e.msg_id || (e.raw && f.hdr.msg_id == TAVO_MSG_SERVICE);
}

}  // namespace

bool tavo_cli_parse_hex(const std::string &text, std::vector<uint8_t> *out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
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
  if (name == "get-id") {
    out->op = tavo_cli_op::get_id;
    if (w.size() != 3 || !parse_u32(w[1], UINT32_MAX, &out->port) ||
        !parse_u32(w[2], 255, &out->service)) {
      return bad("get-id PORT SERVICE");
    }
    return true;
  }
  if (name == "release" || name == "send") {
    const bool send = name == "send";
    out->op = send ? tavo_cli_op::send : tavo_cli_op::release;
    const char *form = send ? "send PORT SERVICE ID|last HEXBYTES" : "release PORT SERVICE ID|last";
    if (w.size() != (send ? 5u : 4u) || !parse_u32(w[1], UINT32_MAX, &out->port) ||
        !parse_u32(w[2], 255, &out->service)) {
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
    if (w.size() != 3 || !parse_u32(w[1], UINT32_MAX, &out->port) ||
        !tavo_cli_parse_hex(w[2], &out->bytes)) {
      return bad("raw PORT HEXBYTES");
    }
    return true;
  }
  if (name == "version") {
    out->op = tavo_cli_op::version;
    if (w.size() != 2 || !parse_u32(w[1], UINT32_MAX, &out->port)) return bad("version PORT");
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

std::string tavo_cli_describe_frame(const tavo_client_frame &f) {
  const tavo_msg_hdr &h = f.hdr;
  std::string line = "rx ";
  line += (is_sys_ind(h.msg_id) ? "ind=" : "msg_id=") + std::to_string(h.msg_id);
  line += " result=" + std::to_string(h.result_code) + " err=" + std::to_string(h.tav_err_code) +
          " conn_id=" + std::to_string(static_cast<int32_t>(h.conn_id)) +
          " service=" + std::to_string(h.service_id) + " client_id=" + std::to_string(h.client_id) +
          " txn=" + std::to_string(h.clnt_txn);
  if (h.msg_id == TAVO_MSG_SERVICE) {
    // A service message, a raw control response or a raw indication: the bytes as they came.
    line += " flags=" + std::to_string(h.control_flags) + " payload: ";
    const size_t shown = f.body.size() < MAX_SHOWN_BYTES ? f.body.size() : MAX_SHOWN_BYTES;
    line += f.body.empty() ? "none" : hex_bytes(f.body.data(), shown, f.body.size());
    return line;
  }
  line += " block: " + block_prefix(f.body);
  tavo_client_id_reply granted{};
  if (h.msg_id == TAVO_MSG_GET_CLIENT_ID && h.result_code == 0 &&
      tavo_reply_client_id(f.body, &granted) == 0) {
    line += " granted=" + std::to_string(granted.client_id);
  }
  return line;
}

int tavo_cli_run(tavo_client *client, const std::vector<tavo_cli_command> &commands, int timeout_ms,
                 FILE *out, FILE *err) {
  uint32_t next_txn = 1;
  uint32_t unclaimed = 0;  // frames printed while waiting for a reply, not yet listened to
  bool have_granted = false;
  uint32_t granted_id = 0;
  bool failed_reply = false;

  // Receives one frame and prints it. Returns 0, or 1 after reporting a time-out or a close.
  auto receive = [&](tavo_client_frame *f, const char *what) {
    const int rc = client->recv_frame(f, timeout_ms);
    if (rc == TAVO_CLIENT_TIMEOUT) {
      std::fprintf(err, "tavo-client: timed out after %d ms waiting for %s\n", timeout_ms, what);
      return 1;
    }
    if (rc != TAVO_CLIENT_OK) {
      std::fprintf(err, "tavo-client: the daemon closed the connection while waiting for %s\n",
                   what);
      return 1;
    }
    std::fprintf(out, "%s\n", tavo_cli_describe_frame(*f).c_str());
    std::fflush(out);
    if (f->hdr.result_code != 0) failed_reply = true;
    return 0;
  };

  for (const tavo_cli_command &c : commands) {
    const uint32_t id = static_cast<uint32_t>(client->id());
    const uint32_t txn = next_txn++;
    expected_reply want;
    want.any = true;
    want.clnt_txn = txn;
    uint32_t client_id = c.client_id;
    if (c.last_id) {
      if (!have_granted) {
        std::fprintf(err, "tavo-client: \"last\" names no id: no get-id was granted yet\n");
        return 1;
      }
      client_id = granted_id;
    }
    int rc = 0;
    switch (c.op) {
      case tavo_cli_op::register_client:
        want.msg_id = TAVO_MSG_REGISTER_CLIENT;
        rc = client->send_register(txn, c.raw_ind);
        break;
      case tavo_cli_op::unregister_client:
        want.msg_id = TAVO_MSG_UNREGISTER_CLIENT;
        rc = client->send_unregister(txn);
        break;
      case tavo_cli_op::get_id:
        want.msg_id = TAVO_MSG_GET_CLIENT_ID;
        rc = client->send_msg(tavo_client_make_hdr(want.msg_id, id, txn, c.port, c.service),
                              tavo_cmd_get_client_id(c.service));
        break;
      case tavo_cli_op::release:
        want.msg_id = TAVO_MSG_RELEASE_CLIENT_ID;
        rc = client->send_msg(
            tavo_client_make_hdr(want.msg_id, id, txn, c.port, c.service,
                                 static_cast<uint8_t>(client_id)),
            tavo_cmd_release_client_id(c.service, static_cast<uint8_t>(client_id)));
        break;
      case tavo_cli_op::send:
        // An accepted service message gets no reply; a refusal comes back with this txn and
        // is seen by whatever waits next.
        want.any = false;
        rc = client->send_msg(tavo_client_make_hdr(TAVO_MSG_SERVICE, id, txn, c.port, c.service,
                                                   static_cast<uint8_t>(client_id)),
                              c.bytes);
        break;
      case tavo_cli_op::raw:
        want.msg_id = TAVO_MSG_RAW_CTL_REQ;
        want.raw = true;
        rc = client->send_msg(tavo_client_make_hdr(want.msg_id, id, txn, c.port), c.bytes);
        break;
      case tavo_cli_op::version:
        want.msg_id = TAVO_MSG_GET_VERSION_INFO;
        rc = client->send_msg(tavo_client_make_hdr(want.msg_id, id, txn, c.port), tavo_cmd_empty());
        break;
      case tavo_cli_op::listen:
        want.any = false;
        --next_txn;  // nothing is sent
        break;
    }
    if (rc != TAVO_CLIENT_OK) {
      std::fprintf(err, "tavo-client: could not send to the daemon\n");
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
  }
  return 0;
}
