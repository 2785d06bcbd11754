// Building and reading TAVO frames, control messages and TLV items for the emulated modem.
#include "tavo_emu_frame.h"

#include "util/tav_util_wire.h"

namespace tavo_emu {

// Builds and reads the byte layouts the emulated modem exchanges, and converts bytes to and from
// hex text. The make functions nest: items go into a control message, which goes into a frame. The
// parse functions undo this one layer at a time, check each length against the bytes at hand
// before copying, and report bad input through their return value.
bytes make_frame(uint8_t service, uint8_t client_id, const bytes &payload, uint8_t control_flags) {
  bytes f(FRAME_HEADER_SIZE + payload.size());
  f[0] = 0x01;
  // The length counts itself and the three bytes after it, but not the leading 01: a payload of 10
  // gives 15 in a frame of 16 bytes.
  put_le16(&f[1], static_cast<uint16_t>(payload.size() + 5));
  f[3] = control_flags;
  f[4] = service;
  f[5] = client_id;
  std::copy(payload.begin(), payload.end(), f.begin() + FRAME_HEADER_SIZE);
  return f;
}

bytes make_ctl_msg(uint8_t ctl_flags, uint8_t txn_id, uint16_t msg_id, const bytes &items) {
  bytes m(CTL_HEADER_SIZE + items.size());
  m[0] = ctl_flags;
  m[1] = txn_id;
  put_le16(&m[2], msg_id);
  put_le16(&m[4], static_cast<uint16_t>(items.size()));
  std::copy(items.begin(), items.end(), m.begin() + CTL_HEADER_SIZE);
  return m;
}

bytes make_ctl_frame(uint8_t ctl_flags, uint8_t txn_id, uint16_t msg_id, const bytes &items) {
  return make_frame(0, 0, make_ctl_msg(ctl_flags, txn_id, msg_id, items));
}

bytes make_tlv(uint8_t type, const bytes &value) {
  bytes t(3 + value.size());
  t[0] = type;
  put_le16(&t[1], static_cast<uint16_t>(value.size()));
  std::copy(value.begin(), value.end(), t.begin() + 3);
  return t;
}

bytes make_result_tlv(uint16_t result, uint16_t error) {
  bytes v(4);
  put_le16(&v[0], result);
  put_le16(&v[2], error);
  return make_tlv(0x02, v);
}

size_t parse_frame(const uint8_t *data, size_t len, frame_view *out) {
  if (len < FRAME_HEADER_SIZE || data[0] != 0x01) return 0;
  size_t length = get_le16(&data[1]);
  // Bytes after the frame are allowed, so a caller can step on by the returned size and parse
  // again.
  if (length < 5 || length + 1 > len) return 0;
  out->control_flags = data[3];
  out->service = data[4];
  out->client_id = data[5];
  out->payload.assign(data + FRAME_HEADER_SIZE, data + length + 1);
  return length + 1;
}

bool parse_ctl_msg(const bytes &payload, ctl_msg *out) {
  if (payload.size() < CTL_HEADER_SIZE) return false;
  size_t len = get_le16(&payload[4]);
  // Unlike parse_frame, this wants an exact match: trailing bytes make the message invalid.
  if (len != payload.size() - CTL_HEADER_SIZE) return false;
  out->ctl_flags = payload[0];
  out->txn_id = payload[1];
  out->msg_id = get_le16(&payload[2]);
  out->items.assign(payload.begin() + CTL_HEADER_SIZE, payload.end());
  return true;
}

bool parse_tlvs(const bytes &area, std::vector<tlv_item> *out) {
  out->clear();
  size_t pos = 0;
  while (pos < area.size()) {
    if (area.size() - pos < 3) return false;
    size_t len = get_le16(&area[pos + 1]);
    // Comparing with what is left keeps the slice below inside area. Items read before a failure
    // stay in out.
    if (area.size() - pos - 3 < len) return false;
    tlv_item item;
    item.type = area[pos];
    item.value.assign(area.begin() + pos + 3, area.begin() + pos + 3 + len);
    out->push_back(std::move(item));
    pos += 3 + len;
  }
  return true;
}

std::string to_hex(const bytes &b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 0xF]);
  }
  return s;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool from_hex(const std::string &text, bytes *out) {
  out->clear();
  // Holds the first digit of a pair, or -1 between pairs. Separators may even split a pair: "1 2"
  // gives 12. A digit left over at the end makes the result false.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    int v = hex_value(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return high < 0;
}

}  // namespace tavo_emu
