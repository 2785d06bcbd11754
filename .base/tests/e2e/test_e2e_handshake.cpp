// The connection handshake: ids in order on every listener, the client's socket file taken
// away, and the refusal of clients whose bound path is not their own socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>

#include "tests/e2e/tavod_fixture.h"

namespace {

bool path_exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class tavod_handshake : public tavod_fixture {};

TEST_F(tavod_handshake, ids_count_up_across_listeners_and_socket_files_are_removed) {
  ASSERT_TRUE(start());
  // Listener files are open to their owner and group only.
  for (int group = 0; group < 4; ++group) {
    struct stat st {};
    ASSERT_EQ(::lstat(listener_path(group).c_str(), &st), 0) << listener_path(group);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u) << listener_path(group);
  }
  tavo_client clients[6];
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(connect_client(&clients[i], i % 4)) << "client " << i;
    EXPECT_EQ(clients[i].id(), i);
    // The daemon removes the file the client bound to before it sends the id.
    EXPECT_FALSE(path_exists(clients[i].bound_path())) << clients[i].bound_path();
  }
  // The id word is all the handshake sends: a mapped client then gets its replies.
  ASSERT_EQ(clients[5].send_register(77), 0);
  EXPECT_TRUE(tavod_expect_reply(&clients[5], TAVO_MSG_REGISTER_CLIENT, 77, 0));
  EXPECT_TRUE(wait_for_log("tavod: sending tavo_client_id=5 to client_fd="));
}

// How a refused client prepares its socket before connecting.
enum class refusal {
  unbound,            // never bound to a path
  abstract_name,      // bound to an abstract name
  full_length_name,   // a path of 108 characters: the address has no room for a terminator
  regular_file,       // bound, then its file replaced by a regular file
  symlink_to_socket,  // bound, then its file replaced by a link to another client's socket
  foreign_owner,      // bound, then its socket file given to another user
};

struct refusal_case {
  const char *name;
  refusal kind;
  const char *log_text;  // the error the daemon logs for it
};

// Names the case in test output instead of its bytes.
void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

class tavod_handshake_refusal : public tavod_fixture,
                                public ::testing::WithParamInterface<refusal_case> {};

TEST_P(tavod_handshake_refusal, closes_without_an_id_and_uses_up_no_id) {
  const refusal_case &c = GetParam();
  if (c.kind == refusal::foreign_owner && ::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  ASSERT_TRUE(start());

  tavo_client bad;
  std::string path;
  std::string other_socket;
  tavo_client other;  // owner of the socket that a link points to
  switch (c.kind) {
    case refusal::unbound:
      ASSERT_EQ(bad.open(""), 0);
      break;
    case refusal::abstract_name:
      ASSERT_EQ(bad.open("@tavod_e2e_abstract_" + std::to_string(::getpid())), 0);
      break;
    case refusal::full_length_name: {
      path = root() + "/clients/";
      path += std::string(108 - path.size(), 'n');
      ASSERT_EQ(path.size(), 108u);
      ASSERT_EQ(bad.open(path), 0);
      break;
    }
    case refusal::regular_file:
      path = new_client_path();
      ASSERT_EQ(bad.open(path), 0);
      ASSERT_EQ(::unlink(path.c_str()), 0);
      { std::ofstream(path) << "not a socket"; }
      break;
    case refusal::symlink_to_socket:
      other_socket = new_client_path();
      ASSERT_EQ(other.open(other_socket), 0);
      path = new_client_path();
      ASSERT_EQ(bad.open(path), 0);
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::symlink(other_socket.c_str(), path.c_str()), 0);
      break;
    case refusal::foreign_owner:
      path = new_client_path();
      ASSERT_EQ(bad.open(path), 0);
      ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
      break;
  }
  ASSERT_EQ(bad.connect_to(listener_path(0)), 0);
  // The daemon closes the connection without writing anything on it.
  EXPECT_EQ(bad.read_id(TAVOD_WAIT_MS), TAVO_CLIENT_FAILED);
  EXPECT_TRUE(wait_for_log(c.log_text)) << c.log_text;
  EXPECT_EQ(count_log("tavod: sending tavo_client_id="), 0);

  // Nothing that is not the client's own socket is removed.
  if (c.kind == refusal::regular_file || c.kind == refusal::symlink_to_socket ||
      c.kind == refusal::foreign_owner) {
    EXPECT_TRUE(path_exists(path)) << path;
  }
  if (c.kind == refusal::symlink_to_socket) {
    EXPECT_TRUE(path_exists(other_socket));
  }

  // A refused connection used up no id: the next good client still gets 0.
  tavo_client good;
  ASSERT_TRUE(connect_client(&good));
  EXPECT_EQ(good.id(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, tavod_handshake_refusal,
    ::testing::Values(refusal_case{"unbound", refusal::unbound,
                                   "tavod: unable to stat client socket file \"\", rc = -1"},
                      refusal_case{"abstract_name", refusal::abstract_name,
                                   "tavod: unable to stat client socket file"},
                      refusal_case{"full_length_name", refusal::full_length_name,
                                   "tavod: unable to stat client socket file"},
                      refusal_case{"regular_file", refusal::regular_file,
                                   "tavod: client socket file not a socket file, rc = 0"},
                      refusal_case{"symlink_to_socket", refusal::symlink_to_socket,
                                   "tavod: client socket file not a socket file, rc = 0"},
                      refusal_case{"foreign_owner", refusal::foreign_owner,
                                   "not owned by the connecting peer, refused"}),
    [](const ::testing::TestParamInfo<refusal_case> &param) { return param.param.name; });

}  // namespace
