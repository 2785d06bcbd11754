// The proxy connection giving up after a minute without a server (labelled slow).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "platform/tav_platform_tavo_io.h"
#include "platform/tav_platform_tavo_io_proxy.h"
#include "tests/support/tav_test_support.h"

namespace {

TEST(TavProxyConnectSlow, GivesUpAfterSixtyAttemptsAndRemovesTheClientSocket) {
  tav_test_root root;
  ASSERT_TRUE(root.make_dirs("/dev/socket/tavo_radio"));
  char client[108];
  tav_linux_proxy_client_path(static_cast<int>(getpid()), client, sizeof client);

  int rc;
  std::string text;
  {
    tav_stderr_capture log;
    rc = linux_tav_tavo_io_open_conn_proxy("/dev/socket/tavo_radio/proxy_tavo_connect_socket", 60);
    text = log.text();
  }
  EXPECT_EQ(rc, -1);
  char pid_hex[32];
  snprintf(pid_hex, sizeof pid_hex, "%x", static_cast<unsigned>(getpid()));
  const std::string failure = std::string("E/Diag_Lib: tav_tavo_proxy_client ") + pid_hex +
                              ": unable to connect to server, rc = -1\n";
  int failures = 0;
  for (size_t pos = text.find(failure); pos != std::string::npos;
       pos = text.find(failure, pos + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 60);
  const std::string tail =
      "E/Diag_Lib: tav_tavo_proxy_client:  unable to connect to server after 60 tries... giving "
      "up\n"
      "E/Diag_Lib: linux_tav_tavo_io_open_conn_proxy: returning sock_fd=-1\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(access(client, F_OK), 0);
}

}  // namespace
