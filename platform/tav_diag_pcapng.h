// The flight recorder's dump as a pcapng file: one interface per port and per listener that
// has records, one for the daemon's events, nanosecond time stamps, direction flags, the
// client's credentials in each packet's comment, and every record in the "exported PDU"
// encapsulation naming the dissector "tavod", so that a reader finds it with no setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/tav_diag_recorder.h"
#include "proto/tav_proto_msg.h"

// The link type whose packets name their own dissector.
constexpr uint16_t TAV_PCAPNG_LINKTYPE_EXPORTED_PDU = 252;
// The dissector that the packets name.
constexpr char TAV_PCAPNG_DISSECTOR[] = "tavod";
// The record header in front of each record's bytes, after the exported-PDU tags.
constexpr int TAV_PCAPNG_REC_HDR_SIZE = 36;
// Dump files kept in the dump directory: the newest this many.
constexpr uint64_t TAV_PCAPNG_FILES_KEPT = 4;

// Names of the interfaces: a port's from the port tables (null: none known).
struct tav_pcapng_names {
  const char *port[48];
};

// A section of the file built record by record: its header block, then for each record its
// interface's description when it is the interface's first, and the packet.
class tav_pcapng_section {
 public:
  // The section header, with comment.
  explicit tav_pcapng_section(const char *comment);
  void add(const tav_diag_rec_entry &r, const tav_pcapng_names &names);
  // What was built since the last take(); what is added after it goes on in the same
  // section, with the interfaces already described.
  std::vector<uint8_t> take();
  size_t pending_bytes() const { return out_.size(); }

 private:
  std::vector<uint8_t> out_;
  std::vector<uint32_t> ifaces_;  // kind << 16 | number, by interface id
};

// The whole file for records, lost the count of records the ring lost before them.
std::vector<uint8_t> tav_pcapng_build(const std::vector<tav_diag_rec_entry> &records, uint64_t lost,
                                      const tav_pcapng_names &names);

// Writes bytes as "<dir>/tavod-<seq>.pcapng": a new file renamed over the name once it is
// all written, then the file kept TAV_PCAPNG_FILES_KEPT dumps ago removed. dir is the
// daemon's path (mapped on a host build). On success returns 0 with the file's path in
// path_out; on failure logs one line, leaves no partial file and returns -1.
tavo_result tav_pcapng_write_file(const char *dir, uint64_t seq, const std::vector<uint8_t> &bytes,
                                  char *path_out, size_t path_size);
