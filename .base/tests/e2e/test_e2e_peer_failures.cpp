// What a peer can do wrong, end to end, each seen through the exact log line and the state
// dump: a client that goes away in the middle of a frame, before it has its id or with frames
// queued for it; a modem whose port fails reads and writes, is slow to take a write, resets
// while the proxy is half-way through a frame, or answers a request with another message id;
// and a dump asked for while start-up still runs.
//
// A UNIX stream socket has no reset of its own: closing it while bytes the daemon sent are
// still unread in it is what makes the daemon's next receive fail with ECONNRESET. SO_LINGER
// 0 is set as a client that resets would set it; on this socket type it changes nothing.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"
#include "util/tav_util_wire.h"

namespace {

using tavo_emu::bytes;

class tavod_peer_failures : public tavod_rx_fixture {
 protected:
  // Asks for the next state dump and returns its "tavod state" lines.
  ::testing::AssertionResult dump(std::vector<std::string> *out) {
    return state_dump(++dumps_, out);
  }
  // The line of the next dump that starts with prefix ("" when there is none).
  std::string dump_line(const std::string &prefix) {
    std::vector<std::string> lines;
    if (!dump(&lines)) return "";
    for (const std::string &l : lines) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }
  // The deletion of c's id is complete.
  bool wait_deleted(const tavo_client &c) {
    return wait_for_log("TAVO finish client ID " + tavod_hex(static_cast<uint32_t>(c.id())) +
                        " being deleted from TAVO client ID list\n");
  }
  int dumps_ = 0;
};

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Waits until something is waiting to be read on fd.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, TAVOD_WAIT_MS) == 1 && (p.revents & POLLIN) != 0;
}

// ---- A client that goes away in the middle of a frame -------------------------------------

enum class goes_away { close, reset };

struct mid_frame_case {
  const char *name;
  goes_away how;
  int32_t msg_len;  // the socket header's length
  size_t sent;      // bytes of the frame sent before the client goes
  std::string log;  // the daemon's line for the failed receive
};

// The socket header and then part of a register frame of msg_len bytes.
bytes partial_frame(int32_t id, int32_t msg_len, size_t sent) {
  bytes frame(static_cast<size_t>(msg_len) < 4096 ? static_cast<size_t>(msg_len) : 4096, 0);
  put_host32(frame.data(), static_cast<uint32_t>(msg_len));
  put_host32(frame.data() + 4, static_cast<uint32_t>(id));
  frame.resize(sent);
  return frame;
}

void PrintTo(const mid_frame_case &c, std::ostream *os) { *os << c.name; }

class tavod_mid_frame : public tavod_peer_failures,
                        public ::testing::WithParamInterface<mid_frame_case> {};

// The frame's receive fails with the logged error, the connection is closed and its client
// deleted with everything it held, and the daemon goes on serving.
TEST_P(tavod_mid_frame, connection_is_closed_and_its_client_deleted) {
  const mid_frame_case &tc = GetParam();
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_EQ(c.send_register(1), 0);
  if (tc.how == goes_away::close) {
    ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 1, 0));
  } else {
    // The reply stays unread: the close below resets the connection.
    ASSERT_TRUE(wait_readable(c.fd()));
    const linger hard{1, 0};
    ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  }
  const bytes part = partial_frame(c.id(), tc.msg_len, tc.sent);
  ASSERT_EQ(c.send_raw(part.data(), part.size()), 0);
  ASSERT_EQ(c.wait_consumed(TAVOD_WAIT_MS), 0);
  c.close();

  EXPECT_TRUE(wait_for_log(tc.log)) << tc.log;
  EXPECT_TRUE(wait_deleted(c));
  const std::string totals = dump_line("tavod state totals ");
  EXPECT_TRUE(contains(totals, " clients_accepted=1 ")) << totals;
  EXPECT_TRUE(contains(totals, " failed_sends=0 closed_slow_frame=0 closed_full_queue=0 "))
      << totals;
  EXPECT_EQ(dump_line("tavod state client "), "");

  tavo_client next;
  ASSERT_TRUE(connect_client(&next));
  ASSERT_EQ(next.send_register(2), 0);
  EXPECT_TRUE(tavod_expect_reply(&next, TAVO_MSG_REGISTER_CLIENT, 2, 0));
}

// A register frame is 8 + 40 bytes (socket header, message header); 8000 is beyond the
// largest frame taken, and is drained.
const mid_frame_case kMidFrameCases[] = {
    {"close_in_header", goes_away::close, 48, 5, " returned error=0 errno[0:Success]\n"},
    {"reset_in_header", goes_away::reset, 48, 5,
     " returned error=-1 errno[104:Connection reset by peer]\n"},
    {"close_in_payload", goes_away::close, 48, 20, "tavod: RX returned an error=0 on fd="},
    {"reset_in_payload", goes_away::reset, 48, 20, "tavod: RX returned an error=-1 on fd="},
    {"close_in_drained_frame", goes_away::close, 8000, 3000,
     " returned error=0 errno=[0:Success]\n"},
    {"reset_in_drained_frame", goes_away::reset, 8000, 3000,
     " returned error=-1 errno=[104:Connection reset by peer]\n"},
};

INSTANTIATE_TEST_SUITE_P(peer, tavod_mid_frame, ::testing::ValuesIn(kMidFrameCases),
                         [](const ::testing::TestParamInfo<mid_frame_case> &p) {
                           return std::string(p.param.name);
                         });

// ---- A client that goes away before its id, or with frames queued -------------------------

// The connection is made while the daemon is stopped and closed before the daemon accepts it:
// the id cannot be sent, the connection is refused and counted, and its id is used up.
TEST_F(tavod_peer_failures, client_gone_before_its_id_is_refused_and_counted) {
  ASSERT_TRUE(start());
  ASSERT_EQ(::kill(daemon_pid(), SIGSTOP), 0);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    std::strncpy(own.sun_path, new_client_path().c_str(), sizeof own.sun_path - 1);
    sockaddr_un listener{};
    listener.sun_family = AF_UNIX;
    std::strncpy(listener.sun_path, listener_path().c_str(), sizeof listener.sun_path - 1);
    const bool connected =
        fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr *>(&listener), sizeof listener) == 0;
    const linger hard{1, 0};
    if (fd >= 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(fd);
    }
    ASSERT_EQ(::kill(daemon_pid(), SIGCONT), 0);
    ASSERT_TRUE(connected) << std::strerror(errno);
  }
  EXPECT_TRUE(wait_for_log("tavod: failed to send client_id=0 to client_fd="));
  const std::string totals = dump_line("tavod state totals ");
  EXPECT_TRUE(contains(totals, "tavod state totals clients_accepted=0 refused_no_path=0 "))
      << totals;
  EXPECT_TRUE(contains(totals, " refused_id_send=1 ")) << totals;

  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  EXPECT_EQ(c.id(), 1);
}

// Frames wait in the output queue of a client that does not read; when it goes, its
// connection is closed and the queue's bytes leave the total.
TEST_F(tavod_peer_failures, client_gone_with_frames_queued_releases_its_queue) {
  modem_answers = false;
  ASSERT_TRUE(start_ports());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(obtain_client_id(&c, 0, 1, 4, 2, 1));
  const int sent_before = count_log("tavod: TX message on fd=");
  // 300 frames of 1040 bytes to the client: more than its socket takes, less than its queue.
  constexpr int kFrames = 300;
  for (int n = 0; n < kFrames; n += 4) {
    std::vector<bytes> batch(4, tavo_emu::make_frame(1, 4, bytes(1000, 0x44)));
    ASSERT_TRUE(modem().push_frames(0, batch));
  }
  ASSERT_TRUE(wait_for_log("tavod: TX message on fd=", TAVOD_WAIT_MS, sent_before + kFrames));
  const std::string queued = dump_line("tavod state queues ");
  EXPECT_FALSE(contains(queued, "queued_bytes=0 ")) << queued;

  c.close();
  EXPECT_TRUE(wait_deleted(c));
  EXPECT_EQ(dump_line("tavod state queues "),
            "tavod state queues queued_bytes=0 max_bytes=4194304 closed_furthest_behind=0");
  EXPECT_EQ(dump_line("tavod state client "), "");
  EXPECT_EQ(count_log("output queue full"), 0);
}

// ---- The modem's port ----------------------------------------------------------------------

struct port_fault_case {
  const char *name;
  std::function<void(tavo_emu::modem &)> fault;  // makes the port fail
  bool by_write;                                 // a client's request provokes it
  std::string log;
  std::string last_error;
};

void PrintTo(const port_fault_case &c, std::ostream *os) { *os << c.name; }

class tavod_port_fault : public tavod_peer_failures,
                         public ::testing::WithParamInterface<port_fault_case> {};

// Each failure of the port's I/O is logged and shown as the port's last error.
TEST_P(tavod_port_fault, is_logged_and_is_the_ports_last_error) {
  const port_fault_case &tc = GetParam();
  modem_answers = false;
  ASSERT_TRUE(start_ports());
  tc.fault(modem());
  if (tc.by_write) {
    tavo_client c;
    ASSERT_TRUE(connect_client(&c));
    ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 0, 1, tavo_cmd_empty()));
  }
  EXPECT_TRUE(wait_for_log(tc.log)) << tc.log;
  const std::string port = dump_line("tavod state port conn_id=0 ");
  const std::string want = " last_error=" + tc.last_error;
  EXPECT_EQ(port.size() >= want.size() ? port.substr(port.size() - want.size()) : port, want);
}

const port_fault_case kPortFaultCases[] = {
    {"read_eof", [](tavo_emu::modem &m) { m.push(0, {}); }, false,
     "Got invalid number of bytes from read = 0, errno=0\n", "read:eof"},
    {"short_write", [](tavo_emu::modem &m) { m.set_write_fault(0, 0, 5); }, true,
     "linux_tav_tavo_io: short write on conn_id=0, 5 of 12 bytes\n", "write:short"},
    {"failed_write", [](tavo_emu::modem &m) { m.set_write_fault(0, EIO); }, true,
     "tav_tavo: Write failed, rc = -1, errno = 5!\n", "write:" + std::to_string(EIO)},
};

INSTANTIATE_TEST_SUITE_P(peer, tavod_port_fault, ::testing::ValuesIn(kPortFaultCases),
                         [](const ::testing::TestParamInfo<port_fault_case> &p) {
                           return std::string(p.param.name);
                         });

// A port in reset fails every read until it is cleared; only the first failure is reported,
// and the modem counts as reset once.
TEST_F(tavod_peer_failures, repeated_reset_reads_are_reported_once) {
  modem_ports = {0, 1};
  ASSERT_TRUE(start_ports());
  ASSERT_TRUE(modem().start_reset(1));
  ASSERT_TRUE(modem().log(1).wait_count(tavo_emu::port_event::refused_read, 3,
                                        std::chrono::milliseconds(TAVOD_WAIT_MS)));
  EXPECT_EQ(count_log("TAV platform I/O... MODEM RESET detected on conn_id=1\n"), 1);
  EXPECT_EQ(count_log("tav_tavo:  Modem is RESET!\n"), 1);
  const std::string totals = dump_line("tavod state totals ");
  EXPECT_TRUE(contains(totals, " modem_resets=1 modem_recoveries=0")) << totals;
  EXPECT_EQ(count_log("Got invalid number of bytes from read"), 0);
}

// The proxy's stream is no part of the modem's reset: a frame that the proxy sent half before
// a reset of another port and half after it is one frame (the reset has emptied the book, so
// it has no owner), and the connection stays.
TEST_F(tavod_peer_failures, proxy_frame_cut_by_a_modem_reset_stays_one_frame) {
  modem_ports = {0, 18, 47};
  root_config.properties.emplace_back("ro.baseband", "svlte2a");
  modem_answers = false;
  ASSERT_TRUE(start_ports());
  ASSERT_TRUE(modem().wait_open(47, std::chrono::milliseconds(TAVOD_WAIT_MS)));
  tavo_client c;
  ASSERT_TRUE(connect_registered(&c));

  const bytes frame = tavo_emu::make_frame(1, 4, bytes(40, 0x5A));
  const bytes first(frame.begin(), frame.begin() + 10);
  const bytes rest(frame.begin() + 10, frame.end());
  ASSERT_TRUE(modem().push(47, first));
  ASSERT_TRUE(wait_rx(47, static_cast<int>(first.size())));
  ASSERT_TRUE(modem().start_reset(0));
  ASSERT_TRUE(expect_sys_ind(&c, TAVO_SYS_IND_MODEM_RESET));
  ASSERT_TRUE(modem().push(47, rest));
  ASSERT_TRUE(wait_rx(47, static_cast<int>(rest.size())));

  const std::string port = dump_line("tavod state port conn_id=47 ");
  EXPECT_TRUE(contains(port, " rx_frames=1 rx_bytes=" + std::to_string(frame.size()) + " "))
      << port;
  EXPECT_TRUE(contains(port, " drop_bad_if=0 drop_cut=0 drop_unknown_service=0 drop_no_owner=1 "))
      << port;
  EXPECT_EQ(count_log("closing the proxy connection"), 0);
}

// An answer with the request's transaction id but another message id answers nothing: it is
// logged, the request stays pending, and its own answer is still taken.
TEST_F(tavod_peer_failures, answer_with_another_message_id_leaves_the_request_pending) {
  modem_answers = false;
  ASSERT_TRUE(start_ports());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(version_request(&c, 1, 2));
  ASSERT_TRUE(modem().push(0, tavod_rx_response(2, tavo_emu::CTL_GET_PWR_SAVE_MODE, 0, 0)));
  EXPECT_TRUE(wait_for_log("tav_ctl_rx_msg Can't find txn info for txn_id = 2\n"));
  std::vector<std::string> lines;
  ASSERT_TRUE(dump(&lines));
  bool pending = false;
  for (const std::string &l : lines) {
    pending = pending || l.rfind(
                             "tavod state pending conn_id=0 txn_id=2 ctl_msg_id=0x21 msg_id=10 "
                             "requester=" +
                                 std::to_string(c.id()) + " expired=0 ",
                             0) == 0;
  }
  EXPECT_TRUE(pending);
  EXPECT_TRUE(expect_quiet(&c));

  // The modem's refusal with the request's own message id answers it.
  ASSERT_TRUE(modem().push(0, tavod_rx_response(2, tavo_emu::CTL_GET_VERSION_INFO, 1, 0x5E)));
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 1, -2));
}

// A port whose driver is slow to take a write: while one client's request waits in the
// write, the answer to another's earlier request on that port still reaches it. The receive
// thread looks the answer up without waiting for the write in progress.
TEST_F(tavod_peer_failures, answer_goes_out_while_a_write_to_its_port_waits) {
  modem_answers = false;
  ASSERT_TRUE(start_ports());
  tavo_client first;
  tavo_client second;
  ASSERT_TRUE(connect_client(&first));
  ASSERT_TRUE(connect_client(&second));
  ASSERT_TRUE(version_request(&first, 1, 2));

  modem().set_write_stall(0, true);
  ASSERT_TRUE(send_request(&second, TAVO_MSG_GET_VERSION_INFO, 0, 7, tavo_cmd_empty()));
  ASSERT_TRUE(modem().wait_stalled_writes(0, 1, std::chrono::milliseconds(TAVOD_WAIT_MS)));
  ASSERT_TRUE(modem().push(0, tavod_rx_response(2, tavo_emu::CTL_GET_VERSION_INFO, 1, 0x5E)));
  EXPECT_TRUE(tavod_expect_reply(&first, TAVO_MSG_GET_VERSION_INFO, 1, -2));
  modem().set_write_stall(0, false);

  // The write that waited went out whole, with the next id, and its answer is taken.
  EXPECT_TRUE(expect_frame(0, tavod_with_txn("01 0B 00 00 00 00 00 TT 21 00 00 00", 3)));
  ASSERT_TRUE(modem().push(0, tavod_rx_response(3, tavo_emu::CTL_GET_VERSION_INFO, 1, 0x5E)));
  EXPECT_TRUE(tavod_expect_reply(&second, TAVO_MSG_GET_VERSION_INFO, 7, -2));
}

// A port whose driver stops taking frames: a request to it fails back once its write has
// waited the bound, the next ones at once, and the main thread serves the other ports
// meanwhile and afterwards. When the driver takes frames again, so does the port, but a
// stall soon after costs no second wait.
TEST_F(tavod_peer_failures, port_that_takes_no_frame_fails_its_requests_and_holds_nobody) {
  constexpr int kWriteTimeoutMs = 300;
  modem_ports = {0, 1};
  daemon_env.push_back("TAVOD_PORT_WRITE_TIMEOUT_MS=" + std::to_string(kWriteTimeoutMs));
  ASSERT_TRUE(start_ports());
  tavo_client stuck;
  tavo_client other;
  ASSERT_TRUE(connect_client(&stuck));
  ASSERT_TRUE(connect_client(&other));

  modem().set_write_stall(0, true);
  for (uint32_t clnt_txn = 1; clnt_txn <= 2; ++clnt_txn) {
    ASSERT_TRUE(send_request(&stuck, TAVO_MSG_GET_VERSION_INFO, 0, clnt_txn, tavo_cmd_empty()));
    EXPECT_TRUE(tavod_expect_reply(&stuck, TAVO_MSG_GET_VERSION_INFO, clnt_txn, -1));
    ASSERT_TRUE(send_request(&other, TAVO_MSG_GET_VERSION_INFO, 1, clnt_txn, tavo_cmd_empty()));
    EXPECT_TRUE(tavod_expect_reply(&other, TAVO_MSG_GET_VERSION_INFO, clnt_txn, 0));
  }
  // Only the first write waits: the port took nothing since, so the next one fails at once.
  EXPECT_EQ(count_log("linux_tav_tavo_io: conn_id=0 took no frame in " +
                      std::to_string(kWriteTimeoutMs) + " ms, write of 12 bytes given up\n"),
            1);
  EXPECT_EQ(count_log("linux_tav_tavo_io: conn_id=0 still takes no frame, write of 12 bytes "
                      "given up at once\n"),
            1);
  const std::string port = dump_line("tavod state port conn_id=0 ");
  EXPECT_TRUE(contains(port, " last_error=write:" + std::to_string(ETIMEDOUT))) << port;

  modem().set_write_stall(0, false);
  ASSERT_TRUE(send_request(&stuck, TAVO_MSG_GET_VERSION_INFO, 0, 3, tavo_cmd_empty()));
  EXPECT_TRUE(tavod_expect_reply(&stuck, TAVO_MSG_GET_VERSION_INFO, 3, 0));

  // A modem that takes a frame now and then does not earn a new wait each time.
  modem().set_write_stall(0, true);
  ASSERT_TRUE(send_request(&stuck, TAVO_MSG_GET_VERSION_INFO, 0, 4, tavo_cmd_empty()));
  EXPECT_TRUE(tavod_expect_reply(&stuck, TAVO_MSG_GET_VERSION_INFO, 4, -1));
  EXPECT_EQ(count_log("linux_tav_tavo_io: conn_id=0 took no frame in"), 1);
  EXPECT_EQ(count_log("linux_tav_tavo_io: conn_id=0 still takes no frame"), 2);
}

// Two ids of one service for one client are one book entry with both ids.
TEST_F(tavod_peer_failures, book_entry_with_two_ids_shows_both) {
  modem_answers = false;
  ASSERT_TRUE(start_ports());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(obtain_client_id(&c, 0, 3, 5, 2, 1));
  ASSERT_TRUE(obtain_client_id(&c, 0, 3, 9, 3, 2));
  EXPECT_EQ(dump_line("tavod state book "), "tavod state book conn_id=0 service=3 tavo_client_id=" +
                                                std::to_string(c.id()) + " client_ids=5,9");
}

// ---- A dump asked for during start-up ------------------------------------------------------

// The pid of the daemon, found among this process's children by its command line, for a
// thread that runs while the fixture is still starting it.
pid_t find_daemon_child() {
  DIR *dir = ::opendir("/proc");
  if (dir == nullptr) return -1;
  pid_t found = -1;
  while (dirent *e = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(text.substr(close_paren + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (contains(cmdline, "tavod")) {
      found = pid;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// While start-up waits for the proxy, a dump is refused with its own line; once start-up is
// over the next one is made.
TEST_F(tavod_peer_failures, dump_before_start_up_has_finished_is_refused_with_a_line) {
  modem_ports = {0, 18};
  root_config.properties.emplace_back("ro.baseband", "svlte2a");
  tavo_emu::proxy_server late_proxy(tavo_emu::proxy_server::hooks{nullptr, nullptr, nullptr});
  const std::string log_path = android_log_path();
  const std::string server_path = root_path(tavo_emu::PROXY_SOCKET_PATH);
  bool refused = false;
  bool listening = false;
  std::thread helper([&] {
    if (tavod_wait_file_count(log_path, ": unable to connect to server, rc = -1\n", 1)) {
      const pid_t pid = find_daemon_child();
      refused = pid > 0 && ::kill(pid, SIGUSR2) == 0 &&
                tavod_wait_file_count(
                    log_path, "tavod state dump seq=1 not made: start-up is not finished\n", 1);
    }
    std::string err;
    listening = late_proxy.start(server_path, &err);
  });
  const ::testing::AssertionResult started = start();
  helper.join();
  ASSERT_TRUE(listening);
  ASSERT_TRUE(started);
  EXPECT_TRUE(refused);
  EXPECT_EQ(count_log("tavod state dump begin seq=1\n"), 0);
  ++dumps_;
  std::vector<std::string> lines;
  ASSERT_TRUE(dump(&lines));
  EXPECT_FALSE(lines.empty());
}

}  // namespace
