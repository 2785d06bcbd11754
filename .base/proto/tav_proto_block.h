// The 808-byte blocks that follow the client message header: the command block of each
// request and the reply block of each answer and system indication, in host byte order.
// One type per block layout, with a read and a write function; no other file knows the
// offsets. Every pointer names a whole block of TAVO_CMD_DATA_SIZE bytes.
#pragma once

#include <array>
#include <cstdint>

#include "proto/tav_proto_msg.h"

// Register (4): the id of the client that registers and whether it wants raw indications.
struct tavo_register_cmd {
  uint32_t tavo_client_id;
  uint32_t raw_ind_enabled;
};

// Unregister (5): the id of the client that goes.
struct tavo_unregister_cmd {
  uint32_t tavo_client_id;
};

// Get client id (1): the service whose client id is asked for.
struct tavo_get_client_id_cmd {
  uint32_t service_id;
};

// Release client id (2): the service and the service client id given back.
struct tavo_release_client_id_cmd {
  uint32_t service_id;
  uint8_t client_id;
};

// Set data format (3): the QoS header state and the link protocol (0: none asked for).
struct tavo_set_data_format_cmd {
  uint32_t qos_header_state;
  uint16_t link_protocol;
};

// Register power-save mode (6) and set power-save mode (8): one word.
struct tavo_pwr_save_mode_cmd {
  uint32_t value;
};

// Config power save (7): a word, a byte, a count and as many values as the block holds. The
// count is carried as given; the daemon sends the values on only for a count of 1..10.
constexpr int TAVO_PWR_SAVE_BLOCK_VALUES = (TAVO_CMD_DATA_SIZE - 12) / 2;  // 398
struct tavo_config_pwr_save_cmd {
  uint32_t value;
  uint8_t byte4;
  uint32_t count;
  std::array<uint16_t, TAVO_PWR_SAVE_BLOCK_VALUES> values;
};

// Version information reply (10): a count and up to 45 entries of 6 bytes.
constexpr int TAVO_MAX_VERSION_ENTRIES = 45;
struct tavo_version_entry {
  uint8_t service_id;
  uint16_t major;
  uint16_t minor;
};
struct tavo_version_list_reply {
  uint32_t count;
  std::array<tavo_version_entry, TAVO_MAX_VERSION_ENTRIES> entries;
};

// Get client id reply (1): the granted client id and its service.
struct tavo_client_id_reply {
  uint8_t client_id;
  uint32_t service_id;
};

// Set data format reply (3): the link protocol the modem chose.
struct tavo_link_protocol_reply {
  uint16_t link_protocol;
};

// Get power-save mode reply (9): one word.
struct tavo_pwr_save_mode_reply {
  uint32_t mode;
};

// Power-save system indication (12): the two words of the modem's indication.
struct tavo_pwr_save_ind {
  uint32_t word0;
  uint32_t word1;
};

// The layouts, as offsets into the block.
constexpr int TAVO_BLOCK_WORD0 = 0;
constexpr int TAVO_BLOCK_BYTE4 = 4;
constexpr int TAVO_BLOCK_WORD1 = 4;
constexpr int TAVO_BLOCK_PWR_SAVE_COUNT = 8;
constexpr int TAVO_BLOCK_PWR_SAVE_VALUES = 12;
constexpr int TAVO_BLOCK_VERSION_ENTRIES = 4;
constexpr int TAVO_BLOCK_VERSION_ENTRY_SIZE = 6;
static_assert(TAVO_BLOCK_PWR_SAVE_VALUES + 2 * TAVO_PWR_SAVE_BLOCK_VALUES <= TAVO_CMD_DATA_SIZE,
              "power-save values fit the block");
static_assert(TAVO_BLOCK_VERSION_ENTRIES +
                      TAVO_MAX_VERSION_ENTRIES * TAVO_BLOCK_VERSION_ENTRY_SIZE <=
                  TAVO_CMD_DATA_SIZE,
              "version list fits the block");

// Writers fill only the fields of their layout: the caller hands in a zeroed block.
void tavo_block_write(uint8_t *block, const tavo_register_cmd &in);
void tavo_block_write(uint8_t *block, const tavo_unregister_cmd &in);
void tavo_block_write(uint8_t *block, const tavo_get_client_id_cmd &in);
void tavo_block_write(uint8_t *block, const tavo_release_client_id_cmd &in);
void tavo_block_write(uint8_t *block, const tavo_set_data_format_cmd &in);
void tavo_block_write(uint8_t *block, const tavo_pwr_save_mode_cmd &in);
void tavo_block_write(uint8_t *block, const tavo_config_pwr_save_cmd &in);
// Writes the count and the first min(count, 45) entries.
void tavo_block_write(uint8_t *block, const tavo_version_list_reply &in);
void tavo_block_write(uint8_t *block, const tavo_client_id_reply &in);
void tavo_block_write(uint8_t *block, const tavo_link_protocol_reply &in);
void tavo_block_write(uint8_t *block, const tavo_pwr_save_mode_reply &in);
void tavo_block_write(uint8_t *block, const tavo_pwr_save_ind &in);

void tavo_block_read(const uint8_t *block, tavo_register_cmd *out);
void tavo_block_read(const uint8_t *block, tavo_unregister_cmd *out);
void tavo_block_read(const uint8_t *block, tavo_get_client_id_cmd *out);
void tavo_block_read(const uint8_t *block, tavo_release_client_id_cmd *out);
void tavo_block_read(const uint8_t *block, tavo_set_data_format_cmd *out);
void tavo_block_read(const uint8_t *block, tavo_pwr_save_mode_cmd *out);
void tavo_block_read(const uint8_t *block, tavo_config_pwr_save_cmd *out);
// Returns 0, or -1 (out untouched) when the count exceeds 45.
int tavo_block_read(const uint8_t *block, tavo_version_list_reply *out);
void tavo_block_read(const uint8_t *block, tavo_client_id_reply *out);
void tavo_block_read(const uint8_t *block, tavo_link_protocol_reply *out);
void tavo_block_read(const uint8_t *block, tavo_pwr_save_mode_reply *out);
void tavo_block_read(const uint8_t *block, tavo_pwr_save_ind *out);

// The client id that a register or unregister block names, its first word: readable from
// the first TAVO_REGISTRY_ID_SIZE bytes, before the block is known to be whole.
constexpr int TAVO_REGISTRY_ID_SIZE = 4;
uint32_t tavo_registry_cmd_client_id(const uint8_t *block);

// A release-client-id request on conn_id for tavo_client_id (TAVO_NO_REPLY_CLIENT_ID: no
// one hears the answer): the message header and the command block.
void tavo_release_request(uint32_t conn_id, uint32_t tavo_client_id, uint32_t service_id,
                          uint8_t client_id, tavo_msg_hdr *hdr, uint8_t *block);
