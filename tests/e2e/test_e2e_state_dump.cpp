// The state dump on SIGUSR2 end to end: a known state (ports with their traffic and one in
// reset, two clients, the book, a pending request, the totals) comes out as exactly those
// lines between the markers, and dumps taken while clients come and go and the modem talks
// and resets all finish, with the daemon still serving.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"

namespace {

constexpr const char *kDumpBegin = "tavod state dump begin seq=";
constexpr const char *kDumpEnd = "tavod state dump end seq=";

class tavod_state_dump : public tavod_rx_fixture {
 protected:
  // Asks for dump seq and returns its lines between the markers, descriptors, ages and the
  // flight recorder's count replaced by '*' (they depend on the machine and the clock).
  ::testing::AssertionResult dump(int seq, std::vector<std::string> *out) {
    ::testing::AssertionResult got = state_dump(seq, out);
    if (!got) return got;
    const std::regex varying("(\\b(fd|age_ms|records)=)[0-9]+");
    for (std::string &l : *out) l = std::regex_replace(l, varying, "$1*");
    return got;
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string port_line(int conn_id, const char *name, const char *status, int rx_frames,
                      int rx_bytes, int tx_frames, int tx_bytes, const std::string &last_error) {
  return "tavod state port conn_id=" + std::to_string(conn_id) + " name=" + name +
         " transport=OBC fd=* status=" + status + " rx_frames=" + std::to_string(rx_frames) +
         " rx_bytes=" + std::to_string(rx_bytes) + " tx_frames=" + std::to_string(tx_frames) +
         " tx_bytes=" + std::to_string(tx_bytes) +
         " drop_bad_if=0 drop_cut=0 drop_unknown_service=0 drop_no_owner=0 last_error=" +
         last_error;
}

TEST_F(tavod_state_dump, shows_exactly_the_ports_clients_book_pending_requests_and_totals) {
  modem_answers = false;
  modem_ports = {0, 1, 2};
  ASSERT_TRUE(start_ports());
  tavo_client a;
  tavo_client b;
  ASSERT_TRUE(connect_registered(&a));
  // Port 2 resets and stays in reset; the others go on. A's indication 14 shows that the
  // reset's clean-up is over.
  ASSERT_TRUE(modem().start_reset(2));
  ASSERT_TRUE(expect_sys_ind(&a, TAVO_SYS_IND_MODEM_RESET));
  ASSERT_TRUE(connect_client(&b, 1));
  ASSERT_EQ(b.send_register(0, 1), 0);
  ASSERT_TRUE(tavod_expect_reply(&b, TAVO_MSG_REGISTER_CLIENT, 0, 0));
  ASSERT_TRUE(obtain_client_id(&a, 0, 3, 5, 2, 1));
  ASSERT_TRUE(obtain_client_id(&b, 1, 227, 7, 2, 1));
  // A's version request on port 1 that the modem does not answer.
  ASSERT_TRUE(send_request(&a, TAVO_MSG_GET_VERSION_INFO, 1, 2, tavo_cmd_empty()));
  ASSERT_TRUE(expect_frame(1, tavod_with_txn("01 0B 00 00 00 00 00 TT 21 00 00 00", 3)));
  // A connection that does not say who it is is refused at the handshake.
  tavo_client unbound;
  ASSERT_EQ(unbound.open(""), 0);
  ASSERT_EQ(unbound.connect_to(listener_path()), 0);
  ASSERT_EQ(unbound.wait_closed(TAVOD_WAIT_MS), 0);

  std::vector<std::string> lines;
  ASSERT_TRUE(dump(1, &lines));
  const std::string a_id = std::to_string(a.id());
  const std::string b_id = std::to_string(b.id());
  const std::string peer =
      " pid=" + std::to_string(::getpid()) + " uid=" + std::to_string(::getuid());
  // Frames: a SYNC request is 12 bytes, a get-client-id request 16, a version request 12,
  // a grant 24.
  const std::vector<std::string> want = {
      port_line(0, "DATA5_CNTL", "active", 1, 24, 2, 28, "none"),
      port_line(1, "DATA6_CNTL", "active", 1, 24, 3, 40, "none"),
      port_line(2, "DATA7_CNTL", "active,in_reset", 0, 0, 1, 12,
                "read:" + std::to_string(ENETRESET)),
      "tavod state client fd=* listener=radio tavo_client_id=" + a_id + peer +
          " registered=1 raw_ind=0 queued_bytes=0 sent_frames=3",
      "tavod state client fd=* listener=audio tavo_client_id=" + b_id + peer +
          " registered=1 raw_ind=1 queued_bytes=0 sent_frames=2",
      "tavod state book conn_id=0 service=3 tavo_client_id=" + a_id + " client_ids=5",
      "tavod state book conn_id=1 service=227 tavo_client_id=" + b_id + " client_ids=7",
      "tavod state pending conn_id=1 txn_id=3 ctl_msg_id=0x21 msg_id=10 requester=" + a_id +
          " expired=0 age_ms=*",
      "tavod state totals clients_accepted=2 refused_no_path=1 refused_no_file=0 "
      "refused_not_socket=0 "
      "refused_not_owner=0 refused_fd_range=0 refused_id_send=0 refused_no_fd=0 "
      "failed_sends=0 closed_slow_frame=0 closed_full_queue=0 modem_resets=1 "
      "modem_recoveries=0",
      "tavod state queues queued_bytes=0 max_bytes=4194304 closed_furthest_behind=0",
      "tavod state limits conns_per_process=16 ids_per_process=32 refused_conns=0 "
      "refused_ids=0",
      "tavod state log dropped_lines=0 full_waits=0",
      // The root has no dump directory: the flight recorder's file is not written.
      "tavod state recorder file=none records=* lost=0 payloads=0",
  };
  EXPECT_EQ(sorted(lines), sorted(want));

  // Once A is gone its request stays pending without a requester, and its id is released:
  // A leaves the book and the clients.
  a.close();
  ASSERT_TRUE(wait_for_log("TAVO finish client ID " + tavod_hex(static_cast<uint32_t>(a.id())) +
                           " being deleted from TAVO client ID list\n"));
  ASSERT_TRUE(dump(2, &lines));
  // The release the deletion sent for A's id waits for the modem too, asked by nobody.
  for (const char *pending : {"tavod state pending conn_id=1 txn_id=3 ctl_msg_id=0x21 msg_id=10 "
                              "requester=none expired=0 age_ms=*",
                              "tavod state pending conn_id=0 txn_id=3 ctl_msg_id=0x23 msg_id=2 "
                              "requester=none expired=0 age_ms=*"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), pending), lines.end()) << pending;
  }
  for (const std::string &l : lines) {
    EXPECT_EQ(l.find("tavo_client_id=" + a_id + " "), std::string::npos) << l;
  }
}

// Clients come and go on two ports, get and release ids and talk to an echoing modem that
// resets now and then, while dumps are asked for one after the other. Every dump finishes
// and the daemon still answers afterwards; under ThreadSanitizer the daemon reports no race.
TEST_F(tavod_state_dump, dumps_under_traffic_and_client_churn_all_finish) {
  modem_ports = {0, 1};
  ASSERT_TRUE(start());
  modem().set_echo(3, true);
  std::atomic<bool> done{false};
  std::atomic<int> dumps{0};
  std::atomic<int> failures{0};
  const std::string log = android_log_path();
  const pid_t pid = daemon_pid();

  std::thread asker([&] {
    while (!done.load()) {
      if (::kill(pid, SIGUSR2) != 0) break;
      const int seq = dumps.load() + 1;
      if (!tavod_wait_file_count(log, kDumpEnd + std::to_string(seq) + "\n", 1)) {
        failures.fetch_add(1);
        break;
      }
      dumps.store(seq);
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int life = 0; life < 6; ++life) {
        tavo_client c;
        const std::string path =
            root() + "/clients/w" + std::to_string(w) + "l" + std::to_string(life);
        if (c.connect(listener_path(w % 4), path, TAVOD_WAIT_MS) != 0 ||
            c.send_register(1, static_cast<uint32_t>(w % 2)) != 0) {
          failures.fetch_add(1);
          return;
        }
        const uint32_t port = static_cast<uint32_t>((w + life) % 2);
        c.send_msg(
            tavo_client_make_hdr(TAVO_MSG_GET_CLIENT_ID, static_cast<uint32_t>(c.id()), 2, port),
            tavo_cmd_get_client_id(3));
        c.send_msg(
            tavo_client_make_hdr(TAVO_MSG_GET_VERSION_INFO, static_cast<uint32_t>(c.id()), 3, port),
            tavo_cmd_empty());
        // Both requests are answered, or covered by indication 14 (a reset drops what is
        // pending); anything else that comes (the registration's reply, indications) is
        // passed over.
        bool got_id = false;
        bool got_version = false;
        bool reset_seen = false;
        tavo_client_id_reply granted{};
        tavo_client_frame f;
        while (!(got_id && got_version) && !reset_seen) {
          if (c.recv_frame(&f, TAVOD_WAIT_MS) != 0) {
            failures.fetch_add(1);
            return;
          }
          if (f.hdr.msg_id == TAVO_SYS_IND_MODEM_RESET) reset_seen = true;
          if (f.hdr.msg_id == TAVO_MSG_GET_VERSION_INFO) got_version = true;
          if (f.hdr.msg_id == TAVO_MSG_GET_CLIENT_ID) {
            got_id = true;
            if (f.hdr.result_code != 0 || tavo_reply_client_id(f.body, &granted) != 0) {
              granted.client_id = 0;
            }
          }
        }
        if (!reset_seen && granted.client_id != 0) {
          c.send_msg(tavo_client_make_hdr(TAVO_MSG_SERVICE, static_cast<uint32_t>(c.id()), 4, port,
                                          3, granted.client_id),
                     tavod_bytes("01 02 03"));
        }
        // Gone without a word: the daemon releases what it held.
      }
    });
  }
  // The threads are joined whatever happens here, so a failed step only counts.
  for (int r = 0; r < 2; ++r) {
    const std::string port = std::to_string(r);
    if (!modem().start_reset(r) ||
        !wait_for_log("TAV platform I/O... MODEM RESET detected on conn_id=" + port) ||
        !modem().clear_reset(r) ||
        // The next reset is a reset of its own, with its own indication 14.
        !wait_for_log("tav_tavo:  Onboard modem is OUT of RESET!\n", TAVOD_WAIT_MS, r + 1)) {
      ADD_FAILURE() << "reset of port " << r << " did not go through";
      break;
    }
  }
  for (std::thread &t : workers) t.join();
  done.store(true);
  asker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(dumps.load(), 1);
  EXPECT_EQ(count_log(kDumpBegin), count_log(kDumpEnd));

  // The daemon still serves: one more dump, and a request answered.
  std::vector<std::string> lines;
  ASSERT_TRUE(dump(dumps.load() + 1, &lines));
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 0, 9, tavo_cmd_empty()));
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 9, 0));
}

}  // namespace
