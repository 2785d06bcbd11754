// The flight recorder: the last frames through the daemon (to and from each client socket,
// to and from each port) and the daemon's own events that explain them, kept in a ring in
// memory from start to end, for the pcapng dump that SIGUSR2 asks for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Records kept: the newest this many; an older one is written over by a newer.
constexpr uint32_t TAV_DIAG_REC_SLOTS = 4096;
// Bytes of one frame kept at most, its headers first. Service payloads count only while the
// traffic hex dump is on; otherwise a frame keeps its headers alone.
constexpr int TAV_DIAG_REC_KEEP_MAX = 256;

enum tav_diag_rec_kind : uint8_t {
  TAV_DIAG_REC_CLIENT = 1,  // a frame on a client socket: socket header, client header, body
  TAV_DIAG_REC_PORT = 2,    // a TAVO frame on a port, or what of a read is no frame
  TAV_DIAG_REC_EVENT = 3,   // one of the daemon's own events
};

enum tav_diag_rec_dir : uint8_t {
  TAV_DIAG_REC_IN = 1,   // to the daemon
  TAV_DIAG_REC_OUT = 2,  // from the daemon
};

// The daemon's events. Values are on the wire of the dump file: only add.
enum tav_diag_rec_event_id : uint16_t {
  TAV_DIAG_EV_RESET_DETECTED = 1,     // conn_id: the port reported a modem reset
  TAV_DIAG_EV_OUT_OF_RESET = 2,       // the last port in reset had its SYNC
  TAV_DIAG_EV_CLIENT_ACCEPTED = 3,    // fd, client id issued, listener, pid, uid
  TAV_DIAG_EV_CLIENT_DELETED = 4,     // fd, client id
  TAV_DIAG_EV_REQUEST_TIMED_OUT = 5,  // conn_id, arg = txn_id
  TAV_DIAG_EV_FRAME_DROPPED = 6,      // conn_id, arg = tav_diag_rec_drop
  TAV_DIAG_EV_PROXY_CLOSED = 7,       // the connection to the proxy (port 47) ended
  TAV_DIAG_EV_CAPTURE_LOST = 8,       // in a capture file: arg records lost before the next
};

// Why a frame was dropped (the argument of TAV_DIAG_EV_FRAME_DROPPED).
enum tav_diag_rec_drop : uint32_t {
  TAV_DIAG_DROP_BAD_IF = 1,           // no if_type 0x01 where a frame starts
  TAV_DIAG_DROP_CUT = 2,              // the frame runs past the read
  TAV_DIAG_DROP_UNKNOWN_SERVICE = 3,  // a service the daemon keeps no book of
  TAV_DIAG_DROP_NO_OWNER = 4,         // no client owns the frame's client id
  TAV_DIAG_DROP_TOO_BIG = 5,          // a client's frame longer than the daemon takes
  TAV_DIAG_DROP_WRONG_ID = 6,         // a client's frame naming another connection's id
};

// Flags of a record.
constexpr uint8_t TAV_DIAG_REC_F_CUT = 0x01;      // fewer bytes kept than the frame has
constexpr uint8_t TAV_DIAG_REC_F_CONT = 0x02;     // the rest of a frame the last read cut
constexpr uint8_t TAV_DIAG_REC_F_PARTIAL = 0x04;  // a frame that goes on in the next read

// One record as the dump reads it back.
struct tav_diag_rec_entry {
  uint64_t seq;      // 0 for the first record since start
  uint64_t time_ns;  // wall clock, nanoseconds since the epoch
  uint8_t kind;
  uint8_t dir;
  uint8_t listener;  // 0..3, 0xFF when not a client's
  uint8_t flags;
  uint16_t conn_id;  // 0xFFFF when not a port's
  uint16_t event;
  int32_t fd;              // -1 when not a client's
  int32_t tavo_client_id;  // -1 when none
  int32_t pid;             // the client's, 0 when not known
  uint32_t uid;
  uint32_t wire_len;           // the frame's whole length
  uint32_t arg;                // the event's argument
  std::vector<uint8_t> bytes;  // the kept bytes, the frame's first ones
};

// The proxy's port, whose reads are cuts of a stream rather than whole frames.
constexpr uint32_t TAV_DIAG_REC_STREAM_PORT = 47;

constexpr uint8_t TAV_DIAG_REC_NO_LISTENER = 0xFF;
constexpr uint16_t TAV_DIAG_REC_NO_CONN = 0xFFFF;

// The hooks. Each takes no lock, makes no system call and never waits: any thread, at any
// time, also before start-up is finished.

// A connection accepted on listener (0..3) from pid and uid, given tavo_client_id.
void tav_diag_rec_client_accepted(int fd, int listener, pid_t pid, uid_t uid,
                                  int32_t tavo_client_id);
// The connection on fd is closed and its client tavo_client_id deleted.
void tav_diag_rec_client_deleted(int fd, int32_t tavo_client_id);
// One whole frame on client socket fd: the 8-byte socket header, then msg_len - 8 bytes of
// message (client header and body) at msg.
void tav_diag_rec_client_frame(int fd, tav_diag_rec_dir dir, const uint8_t *sock_hdr,
                               const uint8_t *msg, int msg_len);
// A frame from the client on fd that the daemon reads to its end and drops, for reason: the
// event, and the frame's socket header as the record's bytes.
void tav_diag_rec_client_dropped(int fd, tav_diag_rec_drop reason, const uint8_t *sock_hdr);
// A block written to or read from port conn_id: one record per TAVO frame in it, and one for
// the rest of it where no whole frame is. On the proxy port (a stream) a read's last frame
// may go on in the next read: it is recorded as partial, and its rest as a continuation.
void tav_diag_rec_port_data(uint32_t conn_id, tav_diag_rec_dir dir, const uint8_t *data, int len);
// One of the daemon's events.
void tav_diag_rec_event(tav_diag_rec_event_id event, uint32_t conn_id, int32_t tavo_client_id,
                        uint32_t arg);

// Reads the ring back, oldest first, without stopping the writers: a record that is being
// written over while it is read is left out. Returns how many records were lost to the
// ring's size since start. For the signal thread; allocates.
uint64_t tav_diag_rec_snapshot(std::vector<tav_diag_rec_entry> *out);

// Appends to out the records from sequence number from on, oldest first, up to the first
// that is still being written, and sets *next to where the next read starts. Returns how many
// records from `from` on were written over before they could be read. For one reader at a
// time (the capture's thread); allocates.
uint64_t tav_diag_rec_read(uint64_t from, std::vector<tav_diag_rec_entry> *out, uint64_t *next);

// Forgets every record: for tests, with no writer running.
void tav_diag_rec_clear();
