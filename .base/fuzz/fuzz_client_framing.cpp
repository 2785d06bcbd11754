// libFuzzer target of the front end's receive path: the bytes of one client connection, in
// chunks the input chooses, written into a socketpair whose other end sits in the client
// table, and read by the main loop's passes with the real dispatch behind them. The front
// end's clock stands still but for the time the input lets pass between chunks.
//
// The fuzzer frames the same bytes itself, as a client's peer would read them, and checks
// the daemon against that: the client is registered exactly when its last complete frame of
// its own id and at most the frame bound says so; a frame of another id or over the bound
// changes nothing; a connection is closed only for a bad header, a frame that was not all
// in by its deadline, or replies that it did not read; every reply is addressed to it.
//
// Input: a list of operations, each a kind byte (modulo 3) and its arguments:
//   0 chunk   u16 LE length, then that many bytes written to the connection
//   1 time    u8: tenths of a second that pass
//   2 frame   u8 selector: a whole frame built here (a register, an unregister, one of
//             another id, one over the bound, one with a short length), then the frame's
//             first k bytes only when the selector's high bits say so
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_daemon_support.h"
#include "frontend/linux_tav_tavo_if_clients.h"
#include "frontend/linux_tav_tavo_if_server.h"
#include "platform/tav_platform_tavo_io.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_reset.h"
#include "src/tav_tavo_rx.h"
#include "util/tav_util_wire.h"

namespace {

constexpr uint32_t CLIENT_ID = 0x21;
constexpr uint32_t OTHER_ID = 0x22;
constexpr int MAX_OPS = 48;
// Passes of the main loop per operation, enough for every byte of the largest chunk.
constexpr int MAX_PASSES = 64;

// The client's stream as the fuzzer frames it.
struct stream_model {
  uint8_t hdr[TAVO_SOCK_HDR_SIZE];
  int hdr_got = 0;
  bool in_frame = false;  // past its first byte
  bool drain = false;     // another id's frame, or one over the bound: read and dropped
  int32_t payload_len = 0;
  std::vector<uint8_t> payload;
  bool registered = false;
  bool bad_header = false;  // the daemon must close the connection

  bool mid_frame() const { return in_frame; }

  void deliver() {
    if (payload.size() < static_cast<size_t>(TAVO_MSG_HDR_SIZE + TAVO_CMD_DATA_SIZE)) return;
    tavo_msg_hdr h;
    tavo_msg_hdr_read(payload.data(), &h);
    if (h.msg_id != TAVO_MSG_REGISTER_CLIENT && h.msg_id != TAVO_MSG_UNREGISTER_CLIENT) return;
    const uint32_t named_hdr = h.tavo_client_id;
    if (named_hdr != CLIENT_ID && named_hdr != static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID))
      return;
    const uint32_t named = get_host32(payload.data() + TAVO_MSG_HDR_SIZE);
    if (named != CLIENT_ID) return;
    registered = h.msg_id == TAVO_MSG_REGISTER_CLIENT;
  }

  void feed(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n && !bad_header; ++i) {
      in_frame = true;
      if (hdr_got < TAVO_SOCK_HDR_SIZE) {
        hdr[hdr_got++] = p[i];
        if (hdr_got < TAVO_SOCK_HDR_SIZE) continue;
        tavo_sock_hdr sh;
        tavo_sock_hdr_read(hdr, &sh);
        if (sh.msg_len < TAVO_SOCK_HDR_SIZE) {
          bad_header = true;
          return;
        }
        payload_len = sh.msg_len - TAVO_SOCK_HDR_SIZE;
        drain = static_cast<uint32_t>(sh.tavo_client_id) != CLIENT_ID ||
                sh.msg_len > TAVO_MAX_CLIENT_FRAME;
        payload.clear();
        if (payload_len == 0) end_frame();
        continue;
      }
      if (!drain) payload.push_back(p[i]);
      if (--payload_len == 0) end_frame();
    }
  }

  void end_frame() {
    if (!drain) deliver();
    hdr_got = 0;
    in_frame = false;
    drain = false;
  }
};

int daemon_fd = -1;
int peer_fd = -1;

int ignore_write(uint32_t, const uint8_t *, int) { return 0; }

bool connected() {
  if (daemon_fd < 0) return false;
  fd_set read_set, write_set;
  FD_ZERO(&write_set);
  uint64_t clients = 0;
  tavo_clients_select_sets(&read_set, &write_set, &clients);
  return ((clients >> daemon_fd) & 1) != 0;
}

bool registered() {
  std::vector<tav_tavo_registry_entry> reg;
  tav_tavo_registry_copy(&reg);
  for (const tav_tavo_registry_entry &e : reg)
    if (e.tavo_client_id == CLIENT_ID) return true;
  return false;
}

// Reads what the daemon sent back; every frame is whole and names the client.
std::vector<uint8_t> replies;
void read_replies() {
  uint8_t buf[16384];
  for (;;) {
    const ssize_t n = read(peer_fd, buf, sizeof buf);
    if (n <= 0) break;
    replies.insert(replies.end(), buf, buf + n);
  }
  size_t pos = 0;
  while (replies.size() - pos >= static_cast<size_t>(TAVO_SOCK_HDR_SIZE)) {
    tavo_sock_hdr sh;
    tavo_sock_hdr_read(replies.data() + pos, &sh);
    FUZZ_CHECK(sh.msg_len >= TAVO_CLIENT_HEADROOM && sh.msg_len <= TAVO_MAX_CLIENT_FRAME);
    if (replies.size() - pos < static_cast<size_t>(sh.msg_len)) break;
    FUZZ_CHECK(static_cast<uint32_t>(sh.tavo_client_id) == CLIENT_ID);
    pos += static_cast<size_t>(sh.msg_len);
  }
  replies.erase(replies.begin(), replies.begin() + static_cast<long>(pos));
}

size_t unread_bytes() {
  int n = 0;
  FUZZ_CHECK(ioctl(daemon_fd, FIONREAD, &n) == 0);
  return static_cast<size_t>(n);
}

// Main loop passes until the connection's bytes are all read or it is closed.
void serve() {
  for (int i = 0; i < MAX_PASSES && connected() && unread_bytes() > 0; ++i) {
    linux_tav_tavo_if_serve_once();
    read_replies();
  }
}

uint64_t closes_for_replies() {
  linux_tav_tavo_if_totals t{};
  linux_tav_tavo_if_get_totals(&t);
  return t.failed_sends + t.closed_full_queue + t.closed_furthest_behind;
}

uint64_t closes_for_slowness() {
  linux_tav_tavo_if_totals t{};
  linux_tav_tavo_if_get_totals(&t);
  return t.closed_slow_frame;
}

// A whole frame: socket header, client header, command block.
std::vector<uint8_t> built_frame(uint8_t sel) {
  const uint8_t kind = sel % 5;
  int32_t msg_len = TAVO_REPLY_BUF_SIZE;
  uint32_t sock_id = CLIENT_ID;
  uint32_t msg_id = TAVO_MSG_REGISTER_CLIENT;
  if (kind == 1) msg_id = TAVO_MSG_UNREGISTER_CLIENT;
  if (kind == 2) sock_id = OTHER_ID;
  if (kind == 3) msg_len = TAVO_MAX_CLIENT_FRAME + 1 + (sel >> 3);
  if (kind == 4) msg_len = sel >> 5;  // below the socket header: a bad header
  std::vector<uint8_t> f(static_cast<size_t>(std::max<int32_t>(msg_len, TAVO_SOCK_HDR_SIZE)));
  tavo_sock_hdr_write(f.data(), {msg_len, static_cast<int32_t>(sock_id)});
  if (f.size() >= static_cast<size_t>(TAVO_REPLY_BUF_SIZE)) {
    tavo_msg_hdr h{};
    h.msg_id = msg_id;
    h.tavo_client_id = CLIENT_ID;
    h.conn_id = 3;
    tavo_msg_hdr_write(f.data() + TAVO_SOCK_HDR_SIZE, h);
    put_host32(f.data() + TAVO_CLIENT_HEADROOM, CLIENT_ID);
  }
  return f;
}

void open_connection() {
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0);
  daemon_fd = sv[0];
  peer_fd = sv[1];
  // As an accepted connection: given its id by the handshake, bound by its first frame.
  tavo_clients_add(daemon_fd, 0, static_cast<int32_t>(CLIENT_ID), getpid(), getuid());
}

char root[] = "/tmp/fuzz_client_framing-XXXXXX";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start_core(root);
  linux_tav_tavo_if_init_client_table();
  tavo_clients_open_wake_pipe();
  linux_tav_tavo_io_set_fuzz_write(ignore_write);
  // The front end's clock moves only when an input lets time pass.
  tavo_fuzz_clock_ms = 1000000;
  tav_tavo_conn_set_flags(3, TAVO_CONN_ACTIVE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  open_connection();
  stream_model model;
  size_t pos = 0;
  for (int op = 0; op < MAX_OPS && pos < size && connected(); ++op) {
    const uint64_t reply_closes = closes_for_replies();
    const uint64_t slow_closes = closes_for_slowness();
    const uint8_t kind = data[pos++] % 3;
    bool time_passed = false;
    if (kind == 0 || kind == 2) {
      std::vector<uint8_t> bytes;
      if (kind == 0) {
        size_t n = 0;
        if (pos + 2 <= size) n = get_le16(data + pos);
        pos = std::min(pos + 2, size);
        n = std::min(n, size - pos);
        bytes.assign(data + pos, data + pos + n);
        pos += n;
      } else {
        const uint8_t sel = pos < size ? data[pos++] : 0;
        bytes = built_frame(sel);
        // Now and then only a first part: the frame's header or payload left unfinished.
        if (sel & 0x80) bytes.resize(std::min<size_t>(bytes.size(), 1 + (sel & 0x0F)));
      }
      size_t off = 0;
      while (off < bytes.size() && connected()) {
        const ssize_t w = write(peer_fd, bytes.data() + off, bytes.size() - off);
        if (w <= 0) {
          serve();  // the socket is full: let the daemon read
          continue;
        }
        model.feed(bytes.data() + off, static_cast<size_t>(w));
        off += static_cast<size_t>(w);
        serve();
      }
    } else {
      const uint8_t tenths = pos < size ? data[pos++] : 0;
      tavo_fuzz_clock_ms += static_cast<long long>(tenths) * 100;
      time_passed = true;
      // The wake-up pipe ends the pass's select even when no deadline is set.
      tavo_wake_main_loop();
      linux_tav_tavo_if_serve_once();
      read_replies();
    }

    if (!connected()) {
      // Closed: for a bad header, a frame overdue, or the client's unread replies.
      const bool for_replies = closes_for_replies() != reply_closes;
      const bool for_slowness = closes_for_slowness() != slow_closes;
      FUZZ_CHECK(model.bad_header || for_replies || (for_slowness && model.mid_frame()));
      if (for_slowness) FUZZ_CHECK(time_passed);
      FUZZ_CHECK(!registered());
      break;
    }
    FUZZ_CHECK(!model.bad_header);
    FUZZ_CHECK(registered() == model.registered);
  }

  if (connected()) linux_tav_tavo_if_close_client(daemon_fd);
  close(peer_fd);
  daemon_fd = peer_fd = -1;
  replies.clear();
  FUZZ_CHECK(!registered());
  tav_ctl_delete_port_txns(3);
  tav_tavo_book_clear_port(3);
  tav_ctl_set_last_txn_id(3, 0);
  return 0;
}
