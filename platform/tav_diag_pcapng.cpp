// Builds the flight recorder's pcapng file in memory and writes it to the dump directory.
#include "platform/tav_diag_pcapng.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/tav_diag.h"
#include "platform/tav_platform.h"
#include "util/tav_util_unique_fd.h"
#include "util/tav_util_wire.h"

namespace {

// Block types and options of the file format.
constexpr uint32_t PCAPNG_SHB = 0x0A0D0D0A;
constexpr uint32_t PCAPNG_IDB = 0x00000001;
constexpr uint32_t PCAPNG_EPB = 0x00000006;
// Stored little-endian like the other block fields, so the bytes run 4D 3C 2B 1A, which tells a
// reader the byte order of the section.
constexpr uint32_t PCAPNG_BYTE_ORDER_MAGIC = 0x1A2B3C4D;
constexpr uint16_t OPT_END = 0;
constexpr uint16_t OPT_COMMENT = 1;
constexpr uint16_t SHB_USERAPPL = 4;
constexpr uint16_t IF_NAME = 2;
constexpr uint16_t IF_TSRESOL = 9;
constexpr uint16_t EPB_FLAGS = 2;
constexpr uint32_t EPB_FLAG_INBOUND = 1;
constexpr uint32_t EPB_FLAG_OUTBOUND = 2;
// Exported-PDU tags, big-endian tag and length before each value.
constexpr uint16_t EXP_PDU_TAG_END = 0;
constexpr uint16_t EXP_PDU_TAG_PROTO_NAME = 12;
constexpr uint8_t REC_HDR_VERSION = 1;

const char *const kListenerNames[4] = {"radio", "audio", "bluetooth", "gps"};

// Appends the file's fields to out, little-endian.
struct writer {
  // Borrowed, not owned: the vector has to outlive the writer.
  std::vector<uint8_t> &out;

  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    uint8_t b[2];
    put_le16(b, v);
    out.insert(out.end(), b, b + 2);
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    out.insert(out.end(), b, b + 4);
  }
  void be16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  void bytes(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
  }
  // Pads by the size of the whole buffer, which works because each block begins at a multiple of
  // four: end_block leaves it so, and take() leaves an empty buffer.
  void pad4() {
    while (out.size() % 4 != 0) out.push_back(0);
  }
  // The length field holds the value's own size without its padding: "tavod" is written as length
  // 5 but takes 4 + 5 + 3 = 12 bytes.
  void option(uint16_t code, const void *value, size_t len) {
    u16(code);
    u16(static_cast<uint16_t>(len));
    bytes(value, len);
    pad4();
  }
  void option_text(uint16_t code, const char *text) { option(code, text, std::strlen(text)); }
  // Opens a block: its type and a length filled in by end_block.
  size_t begin_block(uint32_t type) {
    // An offset and not a pointer, since later appends may move the vector's storage.
    const size_t start = out.size();
    u32(type);
    u32(0);
    return start;
  }
  void end_block(size_t start) {
    pad4();
    // The 4 added is the closing copy of the length, not yet appended: 20 bytes so far give 24.
    // The format has the length at both ends of a block so that it can be walked backwards too.
    const uint32_t len = static_cast<uint32_t>(out.size() - start + 4);
    u32(len);
    // Patched only after the last append, when data() can no longer move.
    put_le32(out.data() + start + 4, len);
  }
};

// An interface of the file: a port, a listener, or the daemon itself.
struct iface_key {
  uint8_t kind;
  uint16_t number;
};

// Every record that is neither port nor client traffic shares one interface, whatever conn_id or
// listener it carries.
iface_key rec_iface(const tav_diag_rec_entry &r) {
  if (r.kind == TAV_DIAG_REC_PORT) return {TAV_DIAG_REC_PORT, r.conn_id};
  if (r.kind == TAV_DIAG_REC_CLIENT) return {TAV_DIAG_REC_CLIENT, r.listener};
  return {TAV_DIAG_REC_EVENT, 0};
}

// The interface's name, into text (96 bytes).
const char *iface_name(const iface_key &k, const tav_pcapng_names &names, char (&text)[96]) {
  if (k.kind == TAV_DIAG_REC_PORT) {
    // The bound keeps a conn_id of 48 or more from reading past the table; such a port is shown by
    // number alone.
    const char *name = k.number < 48 ? names.port[k.number] : nullptr;
    if (name != nullptr && name[0] != '\0') {
      std::snprintf(text, sizeof text, "port %u %s", static_cast<unsigned>(k.number), name);
    } else {
      std::snprintf(text, sizeof text, "port %u", static_cast<unsigned>(k.number));
    }
  } else if (k.kind == TAV_DIAG_REC_CLIENT) {
    std::snprintf(text, sizeof text, "listener %s",
                  k.number < 4 ? kListenerNames[k.number] : "unknown");
  } else {
    std::snprintf(text, sizeof text, "tavod events");
  }
  return text;
}

void put_idb(writer &w, const char *name) {
  const size_t start = w.begin_block(PCAPNG_IDB);
  w.u16(TAV_PCAPNG_LINKTYPE_EXPORTED_PDU);
  w.u16(0);
  w.u32(0);  // no snapshot length: what a record lacks is said by its own length field
  w.option_text(IF_NAME, name);
  // A power of ten: units of 10^-9 s, matching time_ns. Without this option readers assume
  // microseconds.
  const uint8_t nanoseconds = 9;
  w.option(IF_TSRESOL, &nanoseconds, 1);
  w.option(OPT_END, nullptr, 0);
  w.end_block(start);
}

// The packet's comment, into text (160 bytes).
const char *rec_comment(const tav_diag_rec_entry &r, char (&text)[160]) {
  // A negative fd means no client connection, so there are no credentials to show.
  if (r.fd < 0) {
    std::snprintf(text, sizeof text, "seq=%" PRIu64, r.seq);
  } else {
    std::snprintf(text, sizeof text,
                  "seq=%" PRIu64 " fd=%d pid=%d uid=%u listener=%s tavo_client_id=%d", r.seq, r.fd,
                  r.pid, r.uid, r.listener < 4 ? kListenerNames[r.listener] : "unknown",
                  r.tavo_client_id);
  }
  return text;
}

void put_epb(writer &w, uint32_t iface, const tav_diag_rec_entry &r) {
  // The exported-PDU tags name the dissector. The name is padded with NULs to whole words
  // and its length counts the padding, so that readers that skip by the length and readers
  // that expect whole words both land on the next tag.
  std::vector<uint8_t> pdu_bytes;
  // The packet is built in a buffer of its own because the block states its length ahead of its
  // data.
  writer pdu{pdu_bytes};
  const size_t name_len = std::strlen(TAV_PCAPNG_DISSECTOR);
  // "tavod" has 5 bytes, so padded is 8. pad4 below adds the same 3 bytes, as the tag's own 4
  // bytes keep the buffer aligned.
  const size_t padded = (name_len + 3) / 4 * 4;
  pdu.be16(EXP_PDU_TAG_PROTO_NAME);
  pdu.be16(static_cast<uint16_t>(padded));
  pdu.bytes(TAV_PCAPNG_DISSECTOR, name_len);
  pdu.pad4();
  pdu.be16(EXP_PDU_TAG_END);
  pdu.be16(0);
  // Here 4 + 8 + 4 = 16 bytes.
  const size_t tags = pdu.out.size();
  // From here the fields are little-endian, unlike the tags. They must add up to
  // TAV_PCAPNG_REC_HDR_SIZE, 12 bytes and then six words, 36, because the original length below is
  // computed from that constant.
  pdu.u8(REC_HDR_VERSION);
  pdu.u8(r.kind);
  pdu.u8(r.dir);
  pdu.u8(r.flags);
  pdu.u8(r.listener);
  pdu.u8(0);
  pdu.u16(r.conn_id);
  pdu.u16(r.event);
  pdu.u16(0);
  pdu.u32(static_cast<uint32_t>(r.fd));
  pdu.u32(static_cast<uint32_t>(r.tavo_client_id));
  pdu.u32(static_cast<uint32_t>(r.pid));
  pdu.u32(r.uid);
  pdu.u32(r.wire_len);
  pdu.u32(r.arg);
  pdu.bytes(r.bytes.data(), r.bytes.size());

  const size_t start = w.begin_block(PCAPNG_EPB);
  w.u32(iface);
  // The format wants the 64-bit time stamp as two words, the high one first.
  w.u32(static_cast<uint32_t>(r.time_ns >> 32));
  w.u32(static_cast<uint32_t>(r.time_ns));
  const uint32_t captured = static_cast<uint32_t>(pdu.out.size());
  // The original length counts the whole frame; a record that kept less shows as cut.
  uint32_t original = captured;
  // A frame of 1500 bytes with 16 kept gives captured 16 + 36 + 16 = 68 and original 16 + 36 +
  // 1500 = 1552. Events are left out because a dropped frame's event carries the frame's wire_len
  // without being a cut packet itself.
  if (r.kind != TAV_DIAG_REC_EVENT && r.wire_len > r.bytes.size())
    original = static_cast<uint32_t>(tags + TAV_PCAPNG_REC_HDR_SIZE + r.wire_len);
  w.u32(captured);
  w.u32(original);
  w.bytes(pdu.out.data(), pdu.out.size());
  w.pad4();
  char comment[160];
  w.option_text(OPT_COMMENT, rec_comment(r, comment));
  if (r.dir == TAV_DIAG_REC_IN || r.dir == TAV_DIAG_REC_OUT) {
    uint8_t flags[4];
    put_le32(flags, r.dir == TAV_DIAG_REC_IN ? EPB_FLAG_INBOUND : EPB_FLAG_OUTBOUND);
    w.option(EPB_FLAGS, flags, sizeof flags);
  }
  w.option(OPT_END, nullptr, 0);
  w.end_block(start);
}

}  // namespace

tav_pcapng_section::tav_pcapng_section(const char *comment) {
  writer w{out_};
  const size_t shb = w.begin_block(PCAPNG_SHB);
  w.u32(PCAPNG_BYTE_ORDER_MAGIC);
  w.u16(1);
  w.u16(0);
  // The length can't be known here, since take() may hand out the header before later packets are
  // added.
  w.u32(0xFFFFFFFF);  // section length not given
  w.u32(0xFFFFFFFF);
  w.option_text(OPT_COMMENT, comment);
  w.option_text(SHB_USERAPPL, "tavod");
  w.option(OPT_END, nullptr, 0);
  w.end_block(shb);
}

void tav_pcapng_section::add(const tav_diag_rec_entry &r, const tav_pcapng_names &names) {
  writer w{out_};
  // Interfaces in the order of their first record; each described before its first packet.
  const iface_key k = rec_iface(r);
  // The kind in the upper half keeps port 2 and listener 2 apart.
  const uint32_t key = uint32_t{k.kind} << 16 | k.number;
  // Readers number interfaces by the order of their descriptions, so the index in ifaces_ is the
  // id. Entries must not be removed or reordered within a section.
  uint32_t id = 0;
  while (id < ifaces_.size() && ifaces_[id] != key) ++id;
  if (id == ifaces_.size()) {
    // Goes together with put_idb: one without the other would shift the ids of all later
    // interfaces. The name is fixed here; a different one passed with later records is not used.
    ifaces_.push_back(key);
    char name[96];
    put_idb(w, iface_name(k, names, name));
  }
  put_epb(w, id, r);
}

// Leaves out_ empty but keeps ifaces_, so the pieces form a valid section only when written one
// after another in the order taken.
std::vector<uint8_t> tav_pcapng_section::take() {
  std::vector<uint8_t> done;
  done.swap(out_);
  return done;
}

std::vector<uint8_t> tav_pcapng_build(const std::vector<tav_diag_rec_entry> &records, uint64_t lost,
                                      const tav_pcapng_names &names) {
  char comment[96];
  std::snprintf(comment, sizeof comment,
                "tavod flight recorder: %zu records, %" PRIu64 " older ones written over",
                records.size(), lost);
  tav_pcapng_section section(comment);
  for (const tav_diag_rec_entry &r : records) section.add(r, names);
  return section.take();
}

tavo_result tav_pcapng_write_file(const char *dir, uint64_t seq, const std::vector<uint8_t> &bytes,
                                  char *path_out, size_t path_size) {
  char name[TAV_PLATFORM_PATH_MAX];
  std::snprintf(name, sizeof name, "%s/tavod-%" PRIu64 ".pcapng", dir, seq);
  const tav_platform_mapped_path path(name);
  char tmp[TAV_PLATFORM_PATH_MAX + 8];
  // In the same directory as the target, so that the rename replaces it in one step.
  std::snprintf(tmp, sizeof tmp, "%s.new", path.c_str());
  tav_unique_fd fd(::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  int err = 0;
  if (!fd.valid()) err = errno;
  size_t done = 0;
  while (err == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a full disk, or the loop would never end.
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Before the rename, so that the final name does not come to stand for data that has not reached
  // the disk.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // release() gives up ownership first, so the destructor does not close the descriptor again. A
  // close error is reported only if nothing failed earlier.
  if (fd.valid() && ::close(fd.release()) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp, path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp);
    TAV_LOG_ERR("tavod: flight recorder dump to %s failed, errno=[%d:%s]\n", name, err,
                strerror(err));
    return TAVO_RESULT_FAILED;
  }
  // The test also keeps the unsigned subtraction from wrapping. Dump 5 removes dump 1 and leaves 2
  // to 5; dump 4 removes nothing.
  if (seq > TAV_PCAPNG_FILES_KEPT) {
    char old[TAV_PLATFORM_PATH_MAX];
    std::snprintf(old, sizeof old, "%s/tavod-%" PRIu64 ".pcapng", dir, seq - TAV_PCAPNG_FILES_KEPT);
    const tav_platform_mapped_path old_path(old);
    ::unlink(old_path.c_str());
  }
  // The caller gets the path as built from dir, not the mapped one.
  if (path_out != nullptr && path_size > 0) std::snprintf(path_out, path_size, "%s", name);
  return TAVO_RESULT_OK;
}
