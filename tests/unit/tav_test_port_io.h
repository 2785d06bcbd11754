// Test helpers of the port layer: a handset root with the wake-lock files and the proxy's
// socket folder, the proxy daemon's end of a connection that the port layer made and opened
// as port 47, frames, and reading the proxy's stream while the main loop's flush sends what
// waits.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tav_platform_tavo_io.h"
#include "tests/support/tav_test_support.h"

// A fresh root, set as the process's, with empty wake-lock files and the proxy's socket
// folder; the caller owns it.
inline tav_test_root *tav_test_new_port_root() {
  tav_test_root *root = new tav_test_root();
  EXPECT_TRUE(root->make_dirs("/sys/power"));
  EXPECT_TRUE(root->make_dirs("/dev/socket/tavo_radio"));
  std::ofstream(root->under("/sys/power/wake_lock")).flush();
  std::ofstream(root->under("/sys/power/wake_unlock")).flush();
  return root;
}

struct tav_test_proxy_peer {
  int server = -1;
  int peer = -1;
  int sock = -1;  // the port layer's descriptor
  tav_test_proxy_peer() = default;
  tav_test_proxy_peer(const tav_test_proxy_peer &) = delete;
  tav_test_proxy_peer &operator=(const tav_test_proxy_peer &) = delete;
  ~tav_test_proxy_peer() {
    if (peer >= 0) close(peer);
    if (server >= 0) close(server);
  }
};

// Listens at the proxy's path under root, has the port layer connect and open port 47 with
// rx_buf (kept by the caller for the receive thread), and accepts. small_send_buffer: the
// port layer's socket gets the kernel's smallest send buffer, so that a frame of a few KB
// goes out in part.
inline void tav_test_open_proxy_port(tav_test_proxy_peer *p, const tav_test_root &root,
                                     uint8_t *rx_buf, int rx_buf_size,
                                     bool small_send_buffer = false) {
  const std::string path = root.under("/dev/socket/tavo_radio/proxy_tavo_connect_socket");
  unlink(path.c_str());
  p->server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(p->server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(p->server, 4), 0);
  p->sock =
      linux_tav_tavo_io_open_conn_proxy("/dev/socket/tavo_radio/proxy_tavo_connect_socket", 1);
  ASSERT_GE(p->sock, 0);
  if (small_send_buffer) {
    const int one = 1;
    ASSERT_EQ(setsockopt(p->sock, SOL_SOCKET, SO_SNDBUF, &one, sizeof one), 0);
  }
  ASSERT_EQ(linux_tav_tavo_io_open_conn(TAVO_PROXY_CONN_ID, rx_buf, rx_buf_size, p->sock), 0);
  p->peer = accept(p->server, nullptr, nullptr);
  ASSERT_GE(p->peer, 0);
}

// A frame of n bytes (n >= 6) whose payload bytes all hold tag.
inline std::vector<uint8_t> tav_test_tagged_frame(size_t n, uint8_t tag) {
  std::vector<uint8_t> f(n, tag);
  f[0] = 0x01;
  f[1] = static_cast<uint8_t>((n - 1) & 0xFF);
  f[2] = static_cast<uint8_t>((n - 1) >> 8);
  f[3] = 0;
  f[4] = 0x03;
  f[5] = 0x07;
  return f;
}

// The peer reads, chunk bytes at most at a time, while the main loop's flush sends what
// waits, until the stream holds every frame's bytes; then the stream must be the frames,
// whole and in order.
inline void tav_test_expect_proxy_stream(int peer, const std::vector<std::vector<uint8_t>> &frames,
                                         size_t chunk) {
  size_t want = 0;
  for (const std::vector<uint8_t> &f : frames) want += f.size();
  std::vector<uint8_t> stream;
  std::vector<uint8_t> buf(chunk);
  while (stream.size() < want) {
    const ssize_t n = recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) stream.insert(stream.end(), buf.begin(), buf.begin() + n);
    linux_tav_tavo_io_proxy_service(true);
    if (n <= 0) {
      pollfd pfd = {peer, POLLIN, 0};
      ASSERT_GT(poll(&pfd, 1, 5000), 0) << stream.size() << " of " << want;
    }
  }
  ASSERT_EQ(stream.size(), want);
  size_t at = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(std::equal(frames[i].begin(), frames[i].end(), stream.begin() + at))
        << "frame " << i;
    at += frames[i].size();
  }
}
