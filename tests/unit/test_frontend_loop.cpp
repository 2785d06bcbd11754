// Tests of the front end driven pass by pass in this process: a client connection on a
// descriptor below the highest listener, the listener files' mode, and the handshake's
// peer-address checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "frontend/linux_tav_tavo_if_server.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_conn.h"
#include "tests/support/tav_test_support.h"

namespace {

int bound_socket(const std::string &own_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", own_path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  return fd;
}

void connect_to(int fd, const std::string &server_path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", server_path.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
}

bool readable(int fd) {
  pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, 5000) == 1;
}

int read_full(int fd, uint8_t *buf, int len) {
  int got = 0;
  while (got < len && readable(fd)) {
    ssize_t rc = read(fd, buf + got, static_cast<size_t>(len - got));
    if (rc <= 0) break;
    got += static_cast<int>(rc);
  }
  return got;
}

TEST(FrontEndLoop, ClientBelowTheHighestListenerIsServed) {
  tav_test_root root;
  for (const char *dir : {"tavo_radio", "tavo_audio", "tavo_bluetooth", "tavo_gps"}) {
    root.write(std::string("dev/socket/") + dir + "/.keep", "");
  }
  stderr_capture capture;
  // Its result is the port layer's wake-lock files, which this does not look at.
  (void)tav_tavo_pwr_up_init(&linux_tav_tavo_if_frontend_ops);
  linux_tav_tavo_if_init_client_table();
  int spare = open("/dev/null", O_RDONLY);
  linux_tav_tavo_if_init_listeners();
  int client = bound_socket(root.path() + "/client.sock");
  // A descriptor number below the highest listener becomes free, as when a listener's
  // creation fails after its socket was opened.
  close(spare);

  const std::string listener = root.path() + "/dev/socket/tavo_radio/tavo_connect_socket";
  struct stat st;
  ASSERT_EQ(stat(listener.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  connect_to(client, listener);
  linux_tav_tavo_if_serve_once();
  uint8_t id_word[4];
  ASSERT_EQ(read_full(client, id_word, 4), 4);
  const uint32_t id = get_host32(id_word);
  EXPECT_NE(access((root.path() + "/client.sock").c_str(), F_OK), 0)
      << "client socket file removed";

  // A register frame: socket header, client header, 808-byte block.
  uint8_t frame[TAVO_REPLY_BUF_SIZE] = {};
  put_host32(frame, sizeof frame);
  put_host32(frame + 4, id);
  tavo_msg_hdr hdr = {};
  hdr.msg_id = TAVO_MSG_REGISTER_CLIENT;
  hdr.tavo_client_id = id;
  hdr.clnt_txn = 0x1234;
  tavo_msg_hdr_write(frame + TAVO_SOCK_HDR_SIZE, hdr);
  put_host32(frame + TAVO_CLIENT_HEADROOM, id);
  ASSERT_EQ(write(client, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  linux_tav_tavo_if_serve_once();

  uint8_t reply[TAVO_REPLY_BUF_SIZE];
  ASSERT_EQ(read_full(client, reply, sizeof reply), static_cast<int>(sizeof reply));
  tavo_msg_hdr got;
  tavo_msg_hdr_read(reply + TAVO_SOCK_HDR_SIZE, &got);
  EXPECT_EQ(get_host32(reply), sizeof reply);
  EXPECT_EQ(got.msg_id, static_cast<uint32_t>(TAVO_MSG_REGISTER_CLIENT));
  EXPECT_EQ(got.clnt_txn, 0x1234u);
  EXPECT_EQ(got.result_code, 0);

  close(client);
  linux_tav_tavo_if_serve_once();
  capture.restore();
  const std::string text = capture.text();
  EXPECT_NE(text.find("tavod: added new client, fd=" + std::to_string(spare) + ","),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tavod: closing fd=" + std::to_string(spare) + "\n"), std::string::npos);
  EXPECT_NE(text.find("TAVO start client ID " + std::to_string(id) + " being deleted"),
            std::string::npos);
}

// The kernel behaviour the listener set-up relies on: bind gives the socket file the mode of
// the socket's inode (less the umask), so a mode set before bind holds from the start.
TEST(FrontEndLoop, SocketFileTakesTheModeSetBeforeBind) {
  tav_test_root root;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(fchmod(fd, 0660), 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string path = root.path() + "/s";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  mode_t old = umask(0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  close(fd);
}

}  // namespace
