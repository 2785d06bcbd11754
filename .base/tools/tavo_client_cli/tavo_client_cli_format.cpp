// How tavo-client prints what it receives: each frame is decoded once (its kind, its name,
// what its block or control header holds) and written as key=value words or as one JSON
// object.
#include "tavo_client_cli_format.h"

#include <array>
#include <cstdio>
#include <vector>

namespace {

constexpr size_t MAX_SHOWN_BYTES = 64;  // the human format cuts longer blocks and payloads

constexpr std::array<const char *, TAVO_MSG_ID_COUNT> kMsgNames = {
    "TAVO_MSG_SERVICE",           "TAVO_MSG_GET_CLIENT_ID",
    "TAVO_MSG_RELEASE_CLIENT_ID", "TAVO_MSG_SET_DATA_FORMAT",
    "TAVO_MSG_REGISTER_CLIENT",   "TAVO_MSG_UNREGISTER_CLIENT",
    "TAVO_MSG_REG_PWR_SAVE_MODE", "TAVO_MSG_CONFIG_PWR_SAVE",
    "TAVO_MSG_SET_PWR_SAVE_MODE", "TAVO_MSG_GET_PWR_SAVE_MODE",
    "TAVO_MSG_GET_VERSION_INFO",  "TAVO_MSG_RAW_CTL_REQ",
    "TAVO_SYS_IND_PWR_SAVE_MODE", "TAVO_SYS_IND_SYNC",
    "TAVO_SYS_IND_MODEM_RESET",   "TAVO_SYS_IND_MODEM_OUT_OF_RESET",
};

struct ctl_name_row {
  uint16_t id;
  const char *name;
};
constexpr std::array<ctl_name_row, 9> kCtlNames = {{
    {TAV_CTL_GET_VERSION_INFO, "TAV_CTL_GET_VERSION_INFO"},
    {TAV_CTL_GET_CLIENT_ID, "TAV_CTL_GET_CLIENT_ID"},
    {TAV_CTL_RELEASE_CLIENT_ID, "TAV_CTL_RELEASE_CLIENT_ID"},
    {TAV_CTL_SET_DATA_FORMAT, "TAV_CTL_SET_DATA_FORMAT"},
    {TAV_CTL_SYNC, "TAV_CTL_SYNC"},
    {TAV_CTL_REG_PWR_SAVE_MODE, "TAV_CTL_REG_PWR_SAVE_MODE"},
    {TAV_CTL_CONFIG_PWR_SAVE, "TAV_CTL_CONFIG_PWR_SAVE"},
    {TAV_CTL_SET_PWR_SAVE_MODE, "TAV_CTL_SET_PWR_SAVE_MODE"},
    {TAV_CTL_GET_PWR_SAVE_MODE, "TAV_CTL_GET_PWR_SAVE_MODE"},
}};

const char *msg_name(uint32_t msg_id) {
  return msg_id < TAVO_MSG_ID_COUNT ? kMsgNames[msg_id] : nullptr;
}

const char *ctl_name(uint16_t msg_id) {
  for (const ctl_name_row &r : kCtlNames) {
    if (r.id == msg_id) return r.name;
  }
  return nullptr;
}

// What a frame is to the client that receives it.
enum class frame_kind {
  reply,    // the answer to one of this client's requests, with an 808-byte block
  sys_ind,  // a system indication, 12..15
  routed,   // a service message the modem sent for a service client id this client owns
  raw_rsp,  // the modem's control response to this client's raw request, whole
  raw_ind,  // a control indication, forwarded whole to a client registered for raw ones
};

const char *kind_name(frame_kind k) {
  switch (k) {
    case frame_kind::reply:
      return "reply";
    case frame_kind::sys_ind:
      return "sys_ind";
    case frame_kind::routed:
      return "routed";
    case frame_kind::raw_rsp:
      return "raw_rsp";
    case frame_kind::raw_ind:
      return "raw_ind";
  }
  return "reply";
}

// Everything the two formats print beyond the header fields.
struct frame_facts {
  frame_kind kind = frame_kind::reply;
  bool has_ctl = false;
  tavo_ctl_hdr_view ctl{};
  bool has_granted = false;
  tavo_client_id_reply granted{};
  bool has_link = false;
  uint16_t link = 0;
  bool has_mode = false;
  uint32_t mode = 0;
  bool has_versions = false;
  std::vector<tavo_version_entry> versions;
  bool has_words = false;
  uint32_t word0 = 0;
  uint32_t word1 = 0;
};

bool carries_payload(frame_kind k) { return k != frame_kind::reply && k != frame_kind::sys_ind; }

frame_facts decode(const tavo_client_frame &f) {
  frame_facts d;
  const tavo_msg_hdr &h = f.hdr;
  if (h.msg_id >= TAVO_SYS_IND_PWR_SAVE_MODE && h.msg_id <= TAVO_SYS_IND_MODEM_OUT_OF_RESET) {
    d.kind = frame_kind::sys_ind;
    d.has_words = h.msg_id == TAVO_SYS_IND_PWR_SAVE_MODE &&
                  tavo_reply_ind_words(f.body, &d.word0, &d.word1) == 0;
    return d;
  }
  if (h.msg_id == TAVO_MSG_SERVICE && h.result_code == 0) {
    // Service 0 is the control service: what reaches a client from it is a control message
    // passed on whole.
    d.kind = frame_kind::routed;
    if (h.service_id == 0 && tavo_reply_ctl_hdr(f.body, &d.ctl) == 0) {
      d.has_ctl = true;
      if (d.ctl.ctl_flags == TAV_CTL_FLAGS_RESPONSE) d.kind = frame_kind::raw_rsp;
      if (d.ctl.ctl_flags == TAV_CTL_FLAGS_INDICATION) d.kind = frame_kind::raw_ind;
    }
    return d;
  }
  d.kind = frame_kind::reply;
  if (h.result_code != 0) return d;
  switch (h.msg_id) {
    case TAVO_MSG_GET_CLIENT_ID:
      d.has_granted = tavo_reply_client_id(f.body, &d.granted) == 0;
      break;
    case TAVO_MSG_SET_DATA_FORMAT:
      d.has_link = tavo_reply_link_protocol(f.body, &d.link) == 0;
      break;
    case TAVO_MSG_GET_PWR_SAVE_MODE:
      d.has_mode = tavo_reply_pwr_save_mode(f.body, &d.mode) == 0;
      break;
    case TAVO_MSG_GET_VERSION_INFO:
      d.has_versions = tavo_reply_version_list(f.body, &d.versions) == 0;
      break;
    default:
      break;
  }
  return d;
}

std::string hex_bytes(const uint8_t *p, size_t n, const char *sep) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", p[i]);
    if (i != 0) out += sep;
    out += two;
  }
  return out;
}

// How many bytes of a block matter: up to its last non-zero byte, in whole 4-byte words.
size_t block_used(const std::vector<uint8_t> &b) {
  size_t last = b.size();
  while (last > 0 && b[last - 1] == 0) --last;
  const size_t n = (last + 3) / 4 * 4;
  return n > b.size() ? b.size() : n;
}

// Bytes for eyes: spaced hex, cut at MAX_SHOWN_BYTES with " ...".
std::string shown_hex(const uint8_t *p, size_t n) {
  const size_t shown = n < MAX_SHOWN_BYTES ? n : MAX_SHOWN_BYTES;
  std::string out = hex_bytes(p, shown, " ");
  if (n > shown) out += " ...";
  return out;
}

std::string hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

std::string human_line(const tavo_client_frame &f) {
  const tavo_msg_hdr &h = f.hdr;
  const frame_facts d = decode(f);
  std::string line = "rx ";
  if (d.kind == frame_kind::sys_ind) {
    line += "ind=" + std::to_string(h.msg_id) + " name=" + msg_name(h.msg_id);
  } else {
    line += "msg_id=" + std::to_string(h.msg_id);
    if (carries_payload(d.kind)) line += std::string(" kind=") + kind_name(d.kind);
  }
  line += " result=" + std::to_string(h.result_code) + " err=" + std::to_string(h.tav_err_code) +
          " conn_id=" + std::to_string(static_cast<int32_t>(h.conn_id)) +
          " service=" + std::to_string(h.service_id) + " client_id=" + std::to_string(h.client_id) +
          " txn=" + std::to_string(h.clnt_txn);
  if (carries_payload(d.kind)) {
    line += " flags=" + std::to_string(h.control_flags);
    if (d.has_ctl) {
      const char *name = ctl_name(d.ctl.msg_id);
      line += " ctl_flags=" + std::to_string(d.ctl.ctl_flags) +
              " ctl_txn=" + std::to_string(d.ctl.txn_id) + " ctl_msg_id=" + hex16(d.ctl.msg_id);
      if (name != nullptr) line += std::string(" ctl_name=") + name;
      line += " ctl_len=" + std::to_string(d.ctl.srvc_msg_len);
    }
    line += " payload: " +
            (f.body.empty() ? std::string("none") : shown_hex(f.body.data(), f.body.size()));
    return line;
  }
  const size_t used = block_used(f.body);
  line += " block: " + (used == 0 ? std::string("all zero") : shown_hex(f.body.data(), used));
  if (d.has_granted) line += " granted=" + std::to_string(d.granted.client_id);
  if (d.has_link) line += " link_protocol=" + std::to_string(d.link);
  if (d.has_mode) line += " mode=" + std::to_string(d.mode);
  if (d.has_versions) {
    line += " versions=";
    for (size_t i = 0; i < d.versions.size(); ++i) {
      const tavo_version_entry &v = d.versions[i];
      if (i != 0) line += ',';
      line += std::to_string(v.service_id) + ':' + std::to_string(v.major) + '.' +
              std::to_string(v.minor);
    }
  }
  if (d.has_words) {
    line += " word0=" + std::to_string(d.word0) + " word1=" + std::to_string(d.word1);
  }
  return line;
}

// One JSON object, written key by key. Strings are escaped so that any byte gives valid
// JSON: quote, backslash and control bytes as escapes, bytes above 0x7F as \u00XX.
class json_object {
 public:
  json_object &num(const char *key, long long v) { return raw(key, std::to_string(v)); }
  json_object &str(const char *key, const std::string &v) { return raw(key, quote(v)); }
  json_object &name(const char *key, const char *v) {
    return raw(key, v == nullptr ? std::string("null") : quote(v));
  }
  json_object &raw(const char *key, const std::string &json) {
    if (text_.size() > 1) text_ += ',';
    text_ += quote(key) + ':' + json;
    return *this;
  }
  std::string text() const { return text_ + '}'; }

 private:
  static std::string quote(const std::string &s) {
    std::string out = "\"";
    for (const char c : s) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20 || u > 0x7E) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04X", u);
        out += esc;
      } else {
        out += c;
      }
    }
    return out + '"';
  }

  std::string text_ = "{";
};

std::string json_line(const tavo_client_frame &f) {
  const tavo_msg_hdr &h = f.hdr;
  const frame_facts d = decode(f);
  json_object o;
  o.str("event", "rx")
      .str("kind", kind_name(d.kind))
      .num("msg_id", h.msg_id)
      .name("name", msg_name(h.msg_id))
      .num("sock_client_id", f.sock_client_id)
      .num("tavo_client_id", static_cast<int32_t>(h.tavo_client_id))
      .num("clnt_txn", h.clnt_txn)
      .num("result_code", h.result_code)
      .num("tav_err_code", h.tav_err_code)
      .num("conn_id", static_cast<int32_t>(h.conn_id))
      .num("service_id", h.service_id)
      .num("client_id", h.client_id)
      .num("control_flags", h.control_flags);
  if (carries_payload(d.kind)) {
    o.str("payload", hex_bytes(f.body.data(), f.body.size(), ""));
    if (d.has_ctl) {
      json_object ctl;
      ctl.num("ctl_flags", d.ctl.ctl_flags)
          .num("txn_id", d.ctl.txn_id)
          .num("msg_id", d.ctl.msg_id)
          .name("name", ctl_name(d.ctl.msg_id))
          .num("srvc_msg_len", d.ctl.srvc_msg_len);
      o.raw("ctl", ctl.text());
    }
    return o.text();
  }
  o.str("block", hex_bytes(f.body.data(), block_used(f.body), ""));
  if (d.has_granted) {
    o.raw("granted", json_object()
                         .num("client_id", d.granted.client_id)
                         .num("service_id", d.granted.service_id)
                         .text());
  }
  if (d.has_link) o.num("link_protocol", d.link);
  if (d.has_mode) o.num("pwr_save_mode", d.mode);
  if (d.has_versions) {
    std::string list = "[";
    for (size_t i = 0; i < d.versions.size(); ++i) {
      const tavo_version_entry &v = d.versions[i];
      if (i != 0) list += ',';
      list += json_object()
                  .num("service_id", v.service_id)
                  .num("major", v.major)
                  .num("minor", v.minor)
                  .text();
    }
    o.raw("versions", list + ']');
  }
  if (d.has_words) o.num("word0", d.word0).num("word1", d.word1);
  return o.text();
}

}  // namespace

std::string tavo_cli_connected_line(tavo_cli_style style, int32_t id, const std::string &listener) {
  if (style == tavo_cli_style::json) {
    return json_object().str("event", "connected").num("id", id).str("listener", listener).text();
  }
  return "connected id=" + std::to_string(id) + " listener=" + listener;
}

std::string tavo_cli_frame_line(tavo_cli_style style, const tavo_client_frame &f) {
  return style == tavo_cli_style::json ? json_line(f) : human_line(f);
}
