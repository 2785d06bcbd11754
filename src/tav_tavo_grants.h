// The record of granted client ids: per port, the (service, client id) pairs that the modem
// has granted to this daemon and not yet released, kept in a small file under a directory
// that outlives the daemon but not the boot, so that a daemon started after a crash can give
// them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/tav_proto_msg.h"

// Where the record lives (a tmpfs directory made by init; the host maps it under its root).
constexpr const char *TAVO_GRANTS_DIR = "/dev/tavod";
constexpr const char *TAVO_GRANTS_FILE = "granted_ids";
constexpr const char *TAVO_GRANTS_NEW_FILE = "granted_ids.new";

// The file: magic "TVGR", u16 version, u16 zero, u32 entry count, the entries (3 bytes each:
// conn_id, service, client id), and a CRC-32 of everything before it; little-endian.
constexpr uint32_t TAVO_GRANTS_MAGIC = 0x52475654;  // "TVGR" as read from the file
constexpr uint16_t TAVO_GRANTS_VERSION = 1;
constexpr size_t TAVO_GRANTS_HDR_SIZE = 12;
constexpr size_t TAVO_GRANTS_ENTRY_SIZE = 3;
constexpr size_t TAVO_GRANTS_CRC_SIZE = 4;
// Every port, every booked service (1..43 and 227), every id but 0xFF.
constexpr size_t TAVO_GRANTS_MAX_ENTRIES = 48 * 44 * 255;
constexpr size_t TAVO_GRANTS_MAX_FILE_SIZE =
    TAVO_GRANTS_HDR_SIZE + TAVO_GRANTS_MAX_ENTRIES * TAVO_GRANTS_ENTRY_SIZE + TAVO_GRANTS_CRC_SIZE;
static_assert(TAVO_GRANTS_HDR_SIZE + TAVO_GRANTS_CRC_SIZE == 16, "record framing");

struct tav_tavo_grant {
  uint8_t conn_id;
  uint8_t service_id;
  uint8_t client_id;
  bool operator==(const tav_tavo_grant &o) const {
    return conn_id == o.conn_id && service_id == o.service_id && client_id == o.client_id;
  }
};

// CRC-32 (the reflected 0xEDB88320 polynomial) of a block.
uint32_t tav_tavo_grants_crc32(const uint8_t *data, size_t len);
// Replaces out with the file image of the grants.
void tav_tavo_grants_encode(const std::vector<tav_tavo_grant> &grants, std::vector<uint8_t> *out);
// Reads a file image into out (emptied first). TAVO_RESULT_OK; TAVO_RESULT_SHORT when it has
// fewer bytes than its header or count asks for; TAVO_RESULT_CORRUPT for a wrong magic,
// version, size, checksum or entry. out is left empty unless the whole image is good.
tavo_result tav_tavo_grants_decode(const uint8_t *data, size_t len,
                                   std::vector<tav_tavo_grant> *out);

// Started by tav_tavo_pwr_up_init, before any port opens: opens the record's directory
// (making it when it is missing), reads what the last daemon left and keeps it for the ports
// to give back. A record that cannot be read is logged and ignored. Until this has run the
// record is kept in memory only.
// Thread: main, at start-up, before any port opens. Locks: expects none held; takes the
// record's file mutex, then its in-memory one. Blocks: for the file system only (the
// directory and one read). Returns nothing.
void tav_tavo_grants_start();
// The core's shutdown (tests, fuzzers): forgets the record in memory and closes its
// directory; the file stays as it was last written. Until the next start the record is kept
// in memory only.
void tav_tavo_grants_deinit();
// A control response of the modem with a good result: a grant (0x22) adds its id to the
// record, a release (0x23) takes it off. items are the response's items after the result
// item. The record is rewritten before the caller goes on.
void tav_tavo_grants_note_response(uint32_t conn_id, uint16_t ctl_msg_id, uint8_t *items,
                                   int items_len);
// A control response that no transaction claims: when it grants an id (an answer to a
// request of an earlier daemon, read after a restart), nobody will hold that id, so it is
// recorded and released at the modem with no requester; unless the book holds that id for a
// client (a copy of the answer that granted it), which keeps it. items follow the control
// header.
void tav_tavo_grants_unclaimed_response(uint32_t conn_id, uint16_t ctl_msg_id, const uint8_t *items,
                                        int items_len);
// The port has just opened and had its SYNC request: every id that the last daemon left on
// it is released at the modem with no requester (or waits in the port's release queue), and
// stays on the record until the modem answers its release.
void tav_tavo_grants_give_back(uint32_t conn_id);
// The modem refused a release of the daemon's own: it holds no such id for this daemon, so
// the id is taken off the record.
void tav_tavo_grants_note_refused_release(uint32_t conn_id, uint32_t service_id, uint8_t client_id);
// The modem reset: it has forgotten every id, so the record is emptied.
void tav_tavo_grants_forget_all();
// A port that reports the reset after the first report's clean-up: whatever it was granted
// in between the modem has forgotten too, so the port's part of the record is emptied.
void tav_tavo_grants_forget_port(uint32_t conn_id);
// Replaces out with a copy of the record, port by port, each port's ids service by service.
void tav_tavo_grants_copy(std::vector<tav_tavo_grant> *out);
