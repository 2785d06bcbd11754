// Releases that cannot go out at once (no free transaction id, a port that fails its writes,
// a burst at start-up) wait in the port's release queue and go out later: whatever a client
// did, once the port is healthy the modem holds no id without an owner.
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"

namespace {

using granted_map = std::map<std::pair<int, int>, std::vector<uint8_t>>;

std::string describe(const granted_map &held) {
  std::string text;
  size_t total = 0;
  for (const auto &e : held) {
    total += e.second.size();
    text += " port " + std::to_string(e.first.first) + " service " +
            std::to_string(e.first.second) + ": " + std::to_string(e.second.size());
  }
  return std::to_string(total) + " ids held:" + text;
}

size_t total_of(const granted_map &held) {
  size_t total = 0;
  for (const auto &e : held) total += e.second.size();
  return total;
}

class tavod_release_queue : public tavod_rx_fixture {
 protected:
  // Waits until the modem holds at most `allowed` ids in all (each one owned by nobody, as
  // no client is connected), or the deadline passes; returns what it holds at the end.
  granted_map wait_modem_holds_at_most(size_t allowed, int timeout_ms = 3 * TAVOD_WAIT_MS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      granted_map held = modem().control().all_granted();
      if (total_of(held) <= allowed || std::chrono::steady_clock::now() >= deadline) return held;
      // The modem's state has no event to wait on; it is looked at again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Dumps from seq + 1 on until no request waits for an answer: every answer of the modem
  // is handled, and what it changed is on record. False when one still waits after
  // TAVOD_WAIT_MS. *seq is the last dump's.
  bool wait_answers_handled(int *seq) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(TAVOD_WAIT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> lines;
      if (!state_dump(++*seq, &lines)) return false;
      bool pending = false;
      for (const std::string &l : lines)
        pending = pending || l.find("tavod state pending ") != std::string::npos;
      if (!pending) return true;
    }
    return false;
  }

  // The "tavod state releases" lines of dump seq.
  std::vector<std::string> queue_lines(int seq) {
    std::vector<std::string> lines;
    std::vector<std::string> out;
    if (!state_dump(seq, &lines)) return {"no dump"};
    for (const std::string &l : lines) {
      if (l.find("tavod state releases ") != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// One connection holds eight ids of every service the book keeps below 44 (344 ids) and
// closes: its 344 releases need more transaction ids than a port has.
TEST_F(tavod_release_queue, a_connection_holding_344_ids_that_closes_leaves_none_granted) {
  ASSERT_TRUE(start_ports());
  {
    tavo_client c;
    ASSERT_TRUE(connect_client(&c));
    uint32_t txn = 1;
    for (uint8_t service = 1; service <= 43; ++service) {
      for (int slot = 0; slot < 8; ++slot)  // the most one connection holds
        ASSERT_GE(get_id(&c, 0, service, txn++), 1) << "service " << int{service};
    }
    ASSERT_EQ(total_of(modem().control().all_granted()), 344u);
  }
  const granted_map held = wait_modem_holds_at_most(0);
  EXPECT_EQ(total_of(held), 0u) << describe(held);
  EXPECT_EQ(queue_lines(1), std::vector<std::string>{});
  EXPECT_TRUE(daemon_alive());
}

// A client process connects, asks for an id and closes, over and over, without waiting for
// the answers. With the modem's answers held the port's transaction ids run out; then one
// answer at a time goes out, each a grant for a client that left, while a new round takes
// the transaction id that the answer frees. Every grant that nobody holds is given back in
// the end.
TEST_F(tavod_release_queue, connect_get_id_close_rounds_leave_no_id_granted) {
  constexpr int kIds = 255;  // transaction ids of a port
  constexpr int kSlowRounds = 200;
  ASSERT_TRUE(start_ports());
  modem().set_hold_answers(0, true);
  auto round = [this](uint32_t clnt_txn) {
    tavo_client c;
    return connect_client(&c) &&
           send_request(&c, TAVO_MSG_GET_CLIENT_ID, 0, clnt_txn, tavo_cmd_get_client_id(3));
  };
  // The SYNC request's id is free again: every id now waits for a grant.
  for (int i = 0; i < kIds; ++i) ASSERT_TRUE(round(1)) << i;
  for (int i = 1; i <= kSlowRounds; ++i) {
    ASSERT_EQ(modem().release_held_answers(0, 1), 1u) << i;
    ASSERT_TRUE(wait_for_log("of deleted tavo client", TAVOD_WAIT_MS, i)) << i;
    ASSERT_TRUE(round(3)) << i;
  }
  modem().set_hold_answers(0, false);
  const granted_map held = wait_modem_holds_at_most(0);
  EXPECT_EQ(total_of(held), 0u) << describe(held);
  EXPECT_EQ(queue_lines(1), std::vector<std::string>{});
  EXPECT_TRUE(daemon_alive());
}

// A client leaves while its port fails every write: the port gives up each release's frame,
// and the release goes back into the queue at once (the state dump shows them) and out once
// the port takes writes again. So does a release the client asked for with no reply, which
// took the id off the book at once.
TEST_F(tavod_release_queue, releases_wait_while_the_port_fails_writes_and_go_out_after) {
  ASSERT_TRUE(start_ports());
  {
    tavo_client c;
    ASSERT_TRUE(connect_client(&c));
    for (uint32_t txn = 1; txn <= 8; ++txn) ASSERT_EQ(get_id(&c, 0, 3, txn), static_cast<int>(txn));
    modem().set_write_fault(0, EIO);
    const tavo_msg_hdr no_reply =
        tavo_client_make_hdr(TAVO_MSG_RELEASE_CLIENT_ID, 0xFFFFFFFFu, 9, 0);
    ASSERT_EQ(c.send_msg(no_reply, tavo_cmd_release_client_id(3, 8)), 0);
    ASSERT_TRUE(
        wait_for_log("tav_ctl_end_unwritten_txn: txn=10, msg_id=0x23 of tavo client "
                     "ffffffff on conn_id=0 ends unanswered: the port gave its frame up\n"));
  }
  // Each retry takes the releases out of the queue for as long as the port takes to give
  // their frames up: the dump is asked again until it finds them all waiting.
  const std::vector<std::string> all_waiting{
      "tavod state releases conn_id=0 service=3 client_ids=1,2,3,4,5,6,7,8"};
  std::vector<std::string> seen;
  int dumps = 0;
  while (dumps < 20 && seen != all_waiting) seen = queue_lines(++dumps);
  EXPECT_EQ(seen, all_waiting);
  EXPECT_EQ(modem().granted(0, 3), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  modem().set_write_fault(0, 0);
  const granted_map held = wait_modem_holds_at_most(0);
  EXPECT_EQ(total_of(held), 0u) << describe(held);
  EXPECT_EQ(queue_lines(dumps + 1), std::vector<std::string>{});
  // The port serves a new client as before.
  tavo_client next;
  ASSERT_TRUE(connect_client(&next));
  EXPECT_GE(get_id(&next, 0, 3, 1), 1);
}

// A daemon killed while clients held 508 ids (every id of two services) gives them all back
// at its next start, more than its transaction ids at once; the record keeps each until its
// release is answered.
TEST_F(tavod_release_queue, a_restart_with_508_ids_on_record_gives_every_one_back) {
  ASSERT_TRUE(start_ports());
  // Eight ids of each service per connection, each connection from a child of its own: one
  // process may hold only 32 ids of a service on a port, and the daemon serves 48 clients.
  std::vector<tavo_client> clients;
  std::map<int, int> obtained;
  for (bool more = true; more;) {
    clients.emplace_back();
    tavo_client &c = clients.back();
    // A uid of its own for each, as the stacks of a handset have: one uid may hold only its
    // share of a service's ids.
    ASSERT_TRUE(connect_client_as_new_uid(&c));
    more = false;
    uint32_t txn = 1;
    for (uint8_t service : {uint8_t{3}, uint8_t{227}}) {
      for (int slot = 0; slot < 8; ++slot) {
        if (get_id(&c, 0, service, txn++) < 0) break;
        if (++obtained[service] < 254) more = true;
      }
    }
  }
  ASSERT_EQ(obtained, (std::map<int, int>{{3, 254}, {227, 254}}));
  const int status = end_with_signal(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  clients.clear();
  ASSERT_EQ(total_of(modem().control().all_granted()), 508u);

  ASSERT_TRUE(restart());
  ASSERT_TRUE(wait_for_log(
      "tav_tavo_grants: gave back 508 client ids granted before the restart, conn_id=0\n"));
  const granted_map held = wait_modem_holds_at_most(0);
  EXPECT_EQ(total_of(held), 0u) << describe(held);
  EXPECT_EQ(queue_lines(1), std::vector<std::string>{});
  EXPECT_EQ(count_log("tav_tavo_grants: record of 508 granted client ids read\n"), 1);
  // The modem holds nothing once it has answered; the daemon's record follows once it has
  // handled those answers.
  int seq = 1;
  ASSERT_TRUE(wait_answers_handled(&seq));

  // Nothing is left on record: a second restart gives nothing back.
  const int again = end_with_signal(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(again)) << again;
  ASSERT_TRUE(restart());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  EXPECT_GE(get_id(&c, 0, 3, 1), 1);
  EXPECT_EQ(count_log("tav_tavo_grants: record of 0 granted client ids read\n"), 1);
}

}  // namespace
