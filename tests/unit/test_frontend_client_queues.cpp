// The send path's output queues over real sockets whose sending side takes little at once
// (the smallest send buffer the kernel gives): a frame that goes out in part has its rest
// queued; a drain that meets a full socket keeps what is still queued; and when all queues
// together are full and the connection sent to is itself the one furthest behind, that
// connection alone is failed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/linux_tav_tavo_if_clients.h"
#include "frontend/linux_tav_tavo_if_server.h"
#include "proto/tav_proto_msg.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_conn.h"
#include "tests/support/tav_test_support.h"
#include "util/tav_util_wire.h"

namespace {

// One client connection: the daemon's end in the client table, bound to id, and the
// client's end that the test reads.
struct test_conn {
  int daemon_fd = -1;
  int client_fd = -1;
  int32_t id = 0;
  ~test_conn() {
    if (client_fd >= 0) close(client_fd);
    if (daemon_fd >= 0) close(daemon_fd);
  }
};

void open_conn(test_conn *c, int32_t id) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_LT(sv[0], TAVO_CLIENT_TABLE_SIZE);
  // Asked for 1 byte, the kernel gives its smallest buffer: a few KB go out at once.
  const int one = 1;
  ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &one, sizeof one), 0);
  c->daemon_fd = sv[0];
  c->client_fd = sv[1];
  c->id = id;
  tavo_clients_add(sv[0], 0, id, tav_tavo_client_owner{getpid(), getuid(), 1});
  tavo_bind_connection(sv[0], id);
}

// A message of len bytes after the socket header (client header and body), each byte
// holding tag, sent to id the way the core sends: with the socket header's room in front.
int send_msg(int32_t id, size_t len, uint8_t tag, std::vector<uint8_t> *frame_out = nullptr) {
  std::vector<uint8_t> buf(TAVO_SOCK_HDR_SIZE + len, tag);
  const int rc =
      linux_tav_tavo_if_send_to_client(id, buf.data() + TAVO_SOCK_HDR_SIZE, static_cast<int>(len));
  if (frame_out != nullptr) *frame_out = buf;  // the socket header is written in place
  return rc;
}

// An id as the log writes it with %x.
std::string hex_of(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

linux_tav_tavo_if_client_view view_of(int fd) {
  std::vector<linux_tav_tavo_if_client_view> all;
  linux_tav_tavo_if_get_clients(&all);
  for (const linux_tav_tavo_if_client_view &v : all) {
    if (v.fd == fd) return v;
  }
  return linux_tav_tavo_if_client_view{-1, -1, -1, -1, 0, 0, 0, 0};
}

// Reads what is there without waiting; false at the end of the stream.
bool read_some(int fd, std::vector<uint8_t> *out, size_t max) {
  std::vector<uint8_t> chunk(max);
  const ssize_t n = recv(fd, chunk.data(), max, MSG_DONTWAIT);
  if (n == 0) return false;
  if (n > 0) out->insert(out->end(), chunk.begin(), chunk.begin() + n);
  return true;
}

class frontend_client_queues : public ::testing::Test {
 protected:
  void SetUp() override {
    static const int powered_up = tav_tavo_pwr_up_init(&linux_tav_tavo_if_frontend_ops);
    (void)powered_up;
    linux_tav_tavo_if_init_client_table();
  }
  tav_stderr_capture log_;
};

TEST_F(frontend_client_queues, partial_send_queues_the_rest_and_a_full_socket_keeps_the_queue) {
  test_conn c;
  open_conn(&c, 0x21);
  if (HasFatalFailure()) return;
  constexpr size_t kLen = 5000;
  constexpr size_t kFrame = kLen + TAVO_SOCK_HDR_SIZE;

  // The socket takes part of the first frame; its rest waits, and the second frame behind it.
  std::vector<uint8_t> first, second;
  ASSERT_EQ(send_msg(c.id, kLen, 0xA1, &first), 0);
  const size_t rest = view_of(c.daemon_fd).queued_bytes;
  ASSERT_GT(rest, 0u);
  ASSERT_LT(rest, kFrame) << "the socket took none of the frame";
  ASSERT_EQ(send_msg(c.id, kLen, 0xB2, &second), 0);
  EXPECT_EQ(view_of(c.daemon_fd).queued_bytes, rest + kFrame);
  EXPECT_EQ(linux_tav_tavo_if_queued_total(), rest + kFrame);

  // A drain while the client reads nothing finds the socket full: everything stays queued.
  tavo_flush_client(c.daemon_fd);
  EXPECT_EQ(view_of(c.daemon_fd).queued_bytes, rest + kFrame);

  // The client reads a little at a time; each drain sends some and meets a full socket
  // again with bytes still queued, until the queue is empty. The stream is the two frames,
  // whole and in order.
  std::vector<uint8_t> stream;
  bool met_full_with_bytes_left = false;
  for (int round = 0; round < 1000 && view_of(c.daemon_fd).queued_bytes > 0; ++round) {
    ASSERT_TRUE(read_some(c.client_fd, &stream, 1500));
    const size_t before = view_of(c.daemon_fd).queued_bytes;
    tavo_flush_client(c.daemon_fd);
    const size_t after = view_of(c.daemon_fd).queued_bytes;
    ASSERT_EQ(view_of(c.daemon_fd).fd, c.daemon_fd) << "the connection was closed";
    ASSERT_LE(after, before);
    met_full_with_bytes_left = met_full_with_bytes_left || (after > 0 && after < before);
  }
  EXPECT_TRUE(met_full_with_bytes_left);
  ASSERT_EQ(view_of(c.daemon_fd).queued_bytes, 0u);
  EXPECT_EQ(linux_tav_tavo_if_queued_total(), 0u);
  while (stream.size() < 2 * kFrame) {
    pollfd pfd = {c.client_fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1) << stream.size();
    ASSERT_TRUE(read_some(c.client_fd, &stream, 2 * kFrame - stream.size()));
  }
  std::vector<uint8_t> want(first);
  want.insert(want.end(), second.begin(), second.end());
  ASSERT_EQ(stream.size(), want.size());
  EXPECT_TRUE(stream == want) << "the stream is not the two frames in order";
  EXPECT_EQ(get_host32(stream.data()), kFrame);
  EXPECT_EQ(get_host32(stream.data() + 4), static_cast<uint32_t>(c.id));
  EXPECT_EQ(log_.occurrences("tavod: TX failed"), 0) << log_.text();
}

TEST_F(frontend_client_queues, full_queues_fail_the_target_alone_when_it_is_furthest_behind) {
  constexpr size_t kLen = 5032;  // 5040 bytes a frame with its socket header
  constexpr size_t kFrame = kLen + TAVO_SOCK_HDR_SIZE;
  constexpr int kOthers = 9;
  test_conn target;
  test_conn others[kOthers];
  open_conn(&target, 0x100);
  for (int k = 0; k < kOthers; ++k) open_conn(&others[k], 0x200 + k);
  if (HasFatalFailure()) return;

  // The target ahead of everyone with about 480 KB waiting, then the others in turn until
  // the total has less than a frame's room left: each of them stays behind the target.
  for (int n = 0; n < 96; ++n) ASSERT_EQ(send_msg(target.id, kLen, 0x01), 0);
  for (int n = 0; TAVO_CLIENT_OUT_QUEUES_TOTAL_MAX - linux_tav_tavo_if_queued_total() >= kFrame;
       ++n) {
    ASSERT_EQ(send_msg(others[n % kOthers].id, kLen, 0x02), 0);
    ASSERT_LT(n, 2000);
  }
  const size_t target_waiting = view_of(target.daemon_fd).queued_bytes;
  std::vector<size_t> others_waiting;
  for (const test_conn &o : others) {
    others_waiting.push_back(view_of(o.daemon_fd).queued_bytes);
    ASSERT_LT(others_waiting.back(), target_waiting + kFrame);
  }
  const size_t total = linux_tav_tavo_if_queued_total();

  // The next frame to the target does not fit: the target is failed and what it had waiting
  // dropped; nobody else loses a byte.
  EXPECT_EQ(send_msg(target.id, kLen, 0x03), -1);
  EXPECT_TRUE(log_.wait_for(
      "E/Diag_Lib: tavod: TX failed to clientID=" + hex_of(static_cast<uint32_t>(target.id)) +
      ", all client output queues full (" + std::to_string(total) + " bytes waiting, " +
      std::to_string(target_waiting) + " of them its own), msg_len=" + std::to_string(kFrame) +
      "\n"))
      << log_.text();
  EXPECT_EQ(log_.occurrences("furthest behind with"), 0) << log_.text();
  EXPECT_EQ(view_of(target.daemon_fd).queued_bytes, 0u);
  EXPECT_EQ(linux_tav_tavo_if_queued_total(), total - target_waiting);
  for (int k = 0; k < kOthers; ++k)
    EXPECT_EQ(view_of(others[k].daemon_fd).queued_bytes, others_waiting[k]) << "other " << k;
  // No more frames for it; the others are still sent to.
  EXPECT_EQ(send_msg(target.id, 16, 0x04), -1);
  EXPECT_EQ(send_msg(others[0].id, 16, 0x05), 0);
}

}  // namespace
