// Building and reading the bytes that travel on modem ports: TAVO frames, control messages
// and TLV items, plus hex text for the command-line channel. This codec is the emulated
// modem's own on purpose: it is written apart from the protocol library (proto/) that the
// daemon and the client library share, so that the modem's side checks their bytes instead
// of agreeing with them by construction. Only the byte-order helpers of util/ are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavo_emu {

using bytes = std::vector<uint8_t>;

constexpr int PORT_COUNT = 48;
constexpr int PROXY_PORT = 47;
constexpr size_t FRAME_HEADER_SIZE = 6;
constexpr size_t CTL_HEADER_SIZE = 6;

// Control message ids and ctl_flags values.
constexpr uint16_t CTL_GET_VERSION_INFO = 0x21;
constexpr uint16_t CTL_GET_CLIENT_ID = 0x22;
constexpr uint16_t CTL_RELEASE_CLIENT_ID = 0x23;
constexpr uint16_t CTL_SET_DATA_FORMAT = 0x26;
constexpr uint16_t CTL_SYNC = 0x27;
constexpr uint16_t CTL_REG_PWR_SAVE_MODE = 0x28;
constexpr uint16_t CTL_CONFIG_PWR_SAVE = 0x29;
constexpr uint16_t CTL_SET_PWR_SAVE_MODE = 0x2A;
constexpr uint16_t CTL_GET_PWR_SAVE_MODE = 0x2B;
constexpr uint8_t CTL_FLAGS_REQUEST = 0;
constexpr uint8_t CTL_FLAGS_RESPONSE = 1;
constexpr uint8_t CTL_FLAGS_INDICATION = 2;

// A TAVO frame: 01, u16 LE length (5 + payload size), control flags, service, client id,
// payload.
bytes make_frame(uint8_t service, uint8_t client_id, const bytes &payload,
                 uint8_t control_flags = 0);

// A control message: ctl_flags, txn_id, u16 LE msg_id, u16 LE srvc_msg_len, items.
bytes make_ctl_msg(uint8_t ctl_flags, uint8_t txn_id, uint16_t msg_id, const bytes &items);

// A control message carried in a service-0 frame for client id 0.
bytes make_ctl_frame(uint8_t ctl_flags, uint8_t txn_id, uint16_t msg_id, const bytes &items);

// One TLV item: u8 type, u16 LE length, value.
bytes make_tlv(uint8_t type, const bytes &value);

// The standard result item: type 2, u16 LE result, u16 LE error.
bytes make_result_tlv(uint16_t result, uint16_t error);

struct frame_view {
  uint8_t control_flags = 0;
  uint8_t service = 0;
  uint8_t client_id = 0;
  bytes payload;
};

// Reads the TAVO frame at the start of data. Returns the frame's size (length + 1), or 0 when
// data does not start with a whole frame (wrong if_type, length below 5, or cut short).
size_t parse_frame(const uint8_t *data, size_t len, frame_view *out);

struct ctl_msg {
  uint8_t ctl_flags = 0;
  uint8_t txn_id = 0;
  uint16_t msg_id = 0;
  bytes items;
};

// Reads a control message whose srvc_msg_len matches the bytes after its header.
bool parse_ctl_msg(const bytes &payload, ctl_msg *out);

struct tlv_item {
  uint8_t type = 0;
  bytes value;
};

// Splits a TLV area into its items; false when an item runs past the end.
bool parse_tlvs(const bytes &area, std::vector<tlv_item> *out);

// Upper-case hex without separators, and its reverse (blanks ignored, any case).
std::string to_hex(const bytes &b);
bool from_hex(const std::string &text, bytes *out);

}  // namespace tavo_emu
