// The command and reply blocks' read and write functions.
#include "proto/tav_proto_block.h"

#include "util/tav_util_wire.h"

namespace {

// Within a version entry: service id byte, a zero byte, major and minor.
constexpr int TAVO_VERSION_ENTRY_SERVICE = 0;
constexpr int TAVO_VERSION_ENTRY_PAD = 1;
constexpr int TAVO_VERSION_ENTRY_MAJOR = 2;
constexpr int TAVO_VERSION_ENTRY_MINOR = 4;
static_assert(TAVO_VERSION_ENTRY_MINOR + 2 == TAVO_BLOCK_VERSION_ENTRY_SIZE, "version entry");

uint8_t *tavo_version_entry_at(uint8_t *block, uint32_t i) {
  return block + TAVO_BLOCK_VERSION_ENTRIES + TAVO_BLOCK_VERSION_ENTRY_SIZE * i;
}

const uint8_t *tavo_version_entry_at(const uint8_t *block, uint32_t i) {
  return block + TAVO_BLOCK_VERSION_ENTRIES + TAVO_BLOCK_VERSION_ENTRY_SIZE * i;
}

// One word at 0: the layout of several blocks.
void tavo_word0_write(uint8_t *block, uint32_t v) { put_host32(block + TAVO_BLOCK_WORD0, v); }
uint32_t tavo_word0_read(const uint8_t *block) { return get_host32(block + TAVO_BLOCK_WORD0); }

}  // namespace

void tavo_block_write(uint8_t *block, const tavo_register_cmd &in) {
  tavo_word0_write(block, in.tavo_client_id);
  put_host32(block + TAVO_BLOCK_WORD1, in.raw_ind_enabled);
}

void tavo_block_write(uint8_t *block, const tavo_unregister_cmd &in) {
  tavo_word0_write(block, in.tavo_client_id);
}

void tavo_block_write(uint8_t *block, const tavo_get_client_id_cmd &in) {
  tavo_word0_write(block, in.service_id);
}

void tavo_block_write(uint8_t *block, const tavo_release_client_id_cmd &in) {
  tavo_word0_write(block, in.service_id);
  block[TAVO_BLOCK_BYTE4] = in.client_id;
}

void tavo_block_write(uint8_t *block, const tavo_set_data_format_cmd &in) {
  tavo_word0_write(block, in.qos_header_state);
  put_host16(block + TAVO_BLOCK_BYTE4, in.link_protocol);
}

void tavo_block_write(uint8_t *block, const tavo_pwr_save_mode_cmd &in) {
  tavo_word0_write(block, in.value);
}

void tavo_block_write(uint8_t *block, const tavo_config_pwr_save_cmd &in) {
  tavo_word0_write(block, in.value);
  block[TAVO_BLOCK_BYTE4] = in.byte4;
  put_host32(block + TAVO_BLOCK_PWR_SAVE_COUNT, in.count);
  for (size_t i = 0; i < in.values.size(); ++i) {
    put_host16(block + TAVO_BLOCK_PWR_SAVE_VALUES + 2 * i, in.values[i]);
  }
}

void tavo_block_write(uint8_t *block, const tavo_version_list_reply &in) {
  tavo_word0_write(block, in.count);
  for (uint32_t i = 0; i < in.count && i < in.entries.size(); ++i) {
    uint8_t *e = tavo_version_entry_at(block, i);
    e[TAVO_VERSION_ENTRY_SERVICE] = in.entries[i].service_id;
    e[TAVO_VERSION_ENTRY_PAD] = 0;
    put_host16(e + TAVO_VERSION_ENTRY_MAJOR, in.entries[i].major);
    put_host16(e + TAVO_VERSION_ENTRY_MINOR, in.entries[i].minor);
  }
}

void tavo_block_write(uint8_t *block, const tavo_client_id_reply &in) {
  block[TAVO_BLOCK_WORD0] = in.client_id;
  put_host32(block + TAVO_BLOCK_WORD1, in.service_id);
}

void tavo_block_write(uint8_t *block, const tavo_link_protocol_reply &in) {
  put_host16(block + TAVO_BLOCK_WORD0, in.link_protocol);
}

void tavo_block_write(uint8_t *block, const tavo_pwr_save_mode_reply &in) {
  tavo_word0_write(block, in.mode);
}

void tavo_block_write(uint8_t *block, const tavo_pwr_save_ind &in) {
  tavo_word0_write(block, in.word0);
  put_host32(block + TAVO_BLOCK_WORD1, in.word1);
}

void tavo_block_read(const uint8_t *block, tavo_register_cmd *out) {
  out->tavo_client_id = tavo_word0_read(block);
  out->raw_ind_enabled = get_host32(block + TAVO_BLOCK_WORD1);
}

void tavo_block_read(const uint8_t *block, tavo_unregister_cmd *out) {
  out->tavo_client_id = tavo_word0_read(block);
}

void tavo_block_read(const uint8_t *block, tavo_get_client_id_cmd *out) {
  out->service_id = tavo_word0_read(block);
}

void tavo_block_read(const uint8_t *block, tavo_release_client_id_cmd *out) {
  out->service_id = tavo_word0_read(block);
  out->client_id = block[TAVO_BLOCK_BYTE4];
}

void tavo_block_read(const uint8_t *block, tavo_set_data_format_cmd *out) {
  out->qos_header_state = tavo_word0_read(block);
  out->link_protocol = get_host16(block + TAVO_BLOCK_BYTE4);
}

void tavo_block_read(const uint8_t *block, tavo_pwr_save_mode_cmd *out) {
  out->value = tavo_word0_read(block);
}

void tavo_block_read(const uint8_t *block, tavo_config_pwr_save_cmd *out) {
  out->value = tavo_word0_read(block);
  out->byte4 = block[TAVO_BLOCK_BYTE4];
  out->count = get_host32(block + TAVO_BLOCK_PWR_SAVE_COUNT);
  for (size_t i = 0; i < out->values.size(); ++i) {
    out->values[i] = get_host16(block + TAVO_BLOCK_PWR_SAVE_VALUES + 2 * i);
  }
}

int tavo_block_read(const uint8_t *block, tavo_version_list_reply *out) {
  const uint32_t count = tavo_word0_read(block);
  if (count > static_cast<uint32_t>(TAVO_MAX_VERSION_ENTRIES)) return TAVO_RESULT_FAILED;
  out->count = count;
  out->entries = {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *e = tavo_version_entry_at(block, i);
    out->entries[i] =
        tavo_version_entry{e[TAVO_VERSION_ENTRY_SERVICE], get_host16(e + TAVO_VERSION_ENTRY_MAJOR),
                           get_host16(e + TAVO_VERSION_ENTRY_MINOR)};
  }
  return TAVO_RESULT_OK;
}

void tavo_block_read(const uint8_t *block, tavo_client_id_reply *out) {
  out->client_id = block[TAVO_BLOCK_WORD0];
  out->service_id = get_host32(block + TAVO_BLOCK_WORD1);
}

void tavo_block_read(const uint8_t *block, tavo_link_protocol_reply *out) {
  out->link_protocol = get_host16(block + TAVO_BLOCK_WORD0);
}

void tavo_block_read(const uint8_t *block, tavo_pwr_save_mode_reply *out) {
  out->mode = tavo_word0_read(block);
}

void tavo_block_read(const uint8_t *block, tavo_pwr_save_ind *out) {
  out->word0 = tavo_word0_read(block);
  out->word1 = get_host32(block + TAVO_BLOCK_WORD1);
}

uint32_t tavo_registry_cmd_client_id(const uint8_t *block) { return tavo_word0_read(block); }

void tavo_release_request(uint32_t conn_id, uint32_t tavo_client_id, uint32_t service_id,
                          uint8_t client_id, tavo_msg_hdr *hdr, uint8_t *block) {
  *hdr = tavo_msg_hdr{};
  hdr->msg_id = TAVO_MSG_RELEASE_CLIENT_ID;
  hdr->tavo_client_id = tavo_client_id;
  hdr->conn_id = conn_id;
  tavo_block_write(block, tavo_release_client_id_cmd{service_id, client_id});
}
