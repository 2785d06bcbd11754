// Tests of the book of service clients: the bookkeeping index, recording granted ids in
// slots, forgetting released ids and nodes, the ownership check, and the limits of a process
// and a uid, with the owners' credentials from the recording front end.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "platform/tav_diag.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_conn.h"
#include "tests/support/tav_test_frontend.h"
#include "tests/support/tav_test_support.h"

namespace {

// Service 3 maps to the list of the same number, so head(kService) reads the list that add()
// writes by default. Port 3 lies below 48, the port number the refusal tests use as out of range.
constexpr uint32_t kPort = 3;
constexpr int kService = 3;
// Two owners that differ by one. Log lines print an owner in decimal, so 0x10 appears there as 16.
constexpr uint32_t kOwnerA = 0x10;
constexpr uint32_t kOwnerB = 0x11;

// Runs fn and returns what it logged: with the diagnostic service off, every log line
// goes to standard error.
template <typename Fn>
std::string log_of(Fn fn) {
  tav_platform_trax_init = 0;
  stderr_capture capture;
  fn();
  capture.restore();
  return capture.text();
}

class TavoBook : public ::testing::Test {
 protected:
  void SetUp() override {
    tav_platform_trax_init = 0;
    tav_tavo_conn_init();
    tav_tavo_book_init();
  }
  void TearDown() override {
    tav_tavo_set_frontend(nullptr);
    tav_tavo_book_clear_port(kPort);
  }
  // A copy of the list at index as the book's walk shows it, its nodes linked in list order;
  // null when the list is empty. The copies last to the end of the test.
  static const clnt_srv_info *head(int index) {
    struct walk_ctx {
      int index;
      std::vector<clnt_srv_info> nodes;
    } ctx{index, {}};
    tav_tavo_book_walk(
        kPort,
        [](int i, const clnt_srv_info &node, void *p) {
          walk_ctx *c = static_cast<walk_ctx *>(p);
          if (i == c->index) c->nodes.push_back(node);
        },
        &ctx);
    if (ctx.nodes.empty()) return nullptr;
    copies_.emplace_back(std::move(ctx.nodes));
    std::vector<clnt_srv_info> &list = copies_.back();
    for (size_t i = 0; i < list.size(); ++i)
      list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    return &list[0];
  }
  static inline std::deque<std::vector<clnt_srv_info>> copies_;
  static std::array<uint8_t, TAVO_SRVC_CLIENT_SLOTS> slots(const clnt_srv_info *node) {
    std::array<uint8_t, TAVO_SRVC_CLIENT_SLOTS> s;
    for (int i = 0; i < TAVO_SRVC_CLIENT_SLOTS; ++i) s[i] = node->client_ids[i];
    return s;
  }
  static int add(uint8_t id, uint32_t owner = kOwnerA, int service = kService) {
    return tav_tavo_add_tav_service_client(kPort, service, id, owner);
  }
  static int remove(uint8_t id, uint32_t owner = kOwnerA, int service = kService) {
    return tav_tavo_remove_tav_service_client(kPort, service, id, owner);
  }
};

constexpr uint8_t F = TAVO_FREE_SLOT;

// The cases sit at the edges of the mapping: 43 still has its own list, while 44 goes to the
// shared list 45 because index 44 belongs to service 227. Out-of-range -1 also ends in 45.
TEST(TavoBookIndex, MapsServicesToLists) {
  const std::pair<int, int> cases[] = {{0, 0},    {1, 1},    {43, 43},  {44, 45}, {200, 45},
                                       {227, 44}, {228, 45}, {255, 45}, {-1, 45}};
  for (const auto &c : cases) {
    EXPECT_EQ(tav_tavo_get_book_keep_srvc_id(c.first), c.second) << "service " << c.first;
  }
}

TEST_F(TavoBook, AddFillsSlotsInOrderAndNewOwnerGoesInFront) {
  ASSERT_EQ(add(5), 0);
  ASSERT_EQ(add(6), 0);
  ASSERT_EQ(add(7), 0);
  ASSERT_NE(head(kService), nullptr);
  // Three ids of one owner share a single node; a new node appears only for a new owner.
  EXPECT_EQ(head(kService)->next, nullptr);
  EXPECT_EQ(slots(head(kService)), (std::array<uint8_t, 8>{5, 6, 7, F, F, F, F, F}));

  ASSERT_EQ(add(9, kOwnerB), 0);
  EXPECT_EQ(head(kService)->tavo_client_id, kOwnerB);
  EXPECT_EQ(slots(head(kService)), (std::array<uint8_t, 8>{9, F, F, F, F, F, F, F}));
  ASSERT_NE(head(kService)->next, nullptr);
  EXPECT_EQ(head(kService)->next->tavo_client_id, kOwnerA);

  // Service 227 is recorded in list 44.
  ASSERT_EQ(add(3, kOwnerA, 227), 0);
  ASSERT_NE(head(TAVO_BOOK_KEEP_SRVC_227), nullptr);
  EXPECT_EQ(head(TAVO_BOOK_KEEP_SRVC_227)->client_ids[0], 3);
}

TEST_F(TavoBook, NinthIdOfOneOwnerFails) {
  for (uint8_t id = 1; id <= 8; ++id) ASSERT_EQ(add(id), 0);
  // Taken before the failing call, so an add that returned -1 but had overwritten a slot would
  // show.
  const auto before = slots(head(kService));
  // A node has eight slots, and a full one is not continued in a second node for the same owner.
  EXPECT_EQ(add(9), -1);
  EXPECT_EQ(slots(head(kService)), before);
  EXPECT_EQ(head(kService)->next, nullptr);
}

TEST_F(TavoBook, RefusesBadPortAndUnbookedServices) {
  EXPECT_EQ(tav_tavo_add_tav_service_client(48, kService, 1, kOwnerA), -1);
  EXPECT_EQ(tav_tavo_remove_tav_service_client(48, kService, 1, kOwnerA), -1);
  for (int service : {0, 44, 200}) {
    EXPECT_EQ(add(1, kOwnerA, service), -1) << service;
    EXPECT_EQ(remove(1, kOwnerA, service), -1) << service;
  }
  for (int index = 0; index < TAVO_BOOK_KEEP_LIST_COUNT; ++index) EXPECT_EQ(head(index), nullptr);
}

TEST_F(TavoBook, RemovalFreesSlotsThenTheNode) {
  // Owner B goes first so that owner A's node ends up as the head, and removing A's last id has to
  // move the list head on to B.
  ASSERT_EQ(add(9, kOwnerB), 0);
  ASSERT_EQ(add(5), 0);
  ASSERT_EQ(add(6), 0);
  ASSERT_EQ(add(7), 0);
  ASSERT_EQ(head(kService)->tavo_client_id, kOwnerA);

  EXPECT_EQ(remove(6), 0);
  // Removal leaves a hole and does not shift the later ids: 7 stays in the third slot.
  EXPECT_EQ(slots(head(kService)), (std::array<uint8_t, 8>{5, F, 7, F, F, F, F, F}));
  EXPECT_EQ(remove(5), 0);
  EXPECT_EQ(remove(7), 0);
  // Owner A's node is unlinked; owner B's stays as the head.
  ASSERT_NE(head(kService), nullptr);
  EXPECT_EQ(head(kService)->tavo_client_id, kOwnerB);
  EXPECT_EQ(head(kService)->next, nullptr);
}

TEST_F(TavoBook, RemovalClearsEverySlotHoldingTheId) {
  ASSERT_EQ(add(4), 0);
  // Adding does not look for duplicates, so the second 4 takes a slot of its own. Ids are not
  // counted either: one removal clears both.
  ASSERT_EQ(add(4), 0);
  ASSERT_EQ(add(8), 0);
  EXPECT_EQ(slots(head(kService)), (std::array<uint8_t, 8>{4, 4, 8, F, F, F, F, F}));
  EXPECT_EQ(remove(4), 0);
  EXPECT_EQ(slots(head(kService)), (std::array<uint8_t, 8>{F, F, 8, F, F, F, F, F}));
}

TEST_F(TavoBook, RemovingAnIdTheOwnerLacksKeepsTheNode) {
  ASSERT_EQ(add(5), 0);
  // The owner has a node but not this id. The call fails, and the node must survive because 5 is
  // still in it.
  EXPECT_EQ(remove(6), -1);
  ASSERT_NE(head(kService), nullptr);
  EXPECT_EQ(slots(head(kService)), (std::array<uint8_t, 8>{5, F, F, F, F, F, F, F}));
}

TEST_F(TavoBook, RemovingForAnOwnerWithoutANodeLogsAndFails) {
  // Id 5 is booked, but for the other owner, so the search must match the owner and not just the
  // id.
  ASSERT_EQ(add(5, kOwnerB), 0);
  int result = 0;
  const std::string log =
      log_of([&] { result = tav_tavo_remove_tav_service_client(kPort, kService, 5, kOwnerA); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(log,
            "E/Diag_Lib: tav_tavo_remove_tav_service_client: can't find tavo_client 16, "
            "service 3, client5\n");
  EXPECT_EQ(slots(head(kService)), (std::array<uint8_t, 8>{5, F, F, F, F, F, F, F}));
}

TEST_F(TavoBook, OwnershipFollowsTheBook) {
  ASSERT_EQ(add(5), 0);
  ASSERT_EQ(add(6, kOwnerB), 0);
  EXPECT_TRUE(tav_tavo_owns_tav_service_client(kPort, kService, 5, kOwnerA));
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(kPort, kService, 6, kOwnerA));
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(kPort, kService, 5, kOwnerB));
  // Neighbouring service and port have empty lists here, so a match needs port, service, id and
  // owner together.
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(kPort, kService + 1, 5, kOwnerA));
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(kPort + 1, kService, 5, kOwnerA));
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(48, kService, 5, kOwnerA));
  // A free slot's marker is not an id anybody holds.
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(kPort, kService, TAVO_FREE_SLOT, kOwnerA));
  ASSERT_EQ(remove(5), 0);
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(kPort, kService, 5, kOwnerA));
}

// The front end knows who made each connection: one process holds at most 32 ids of a service
// on a port over all its connections, and one uid no more than its share of the ids left
// (127 of 254 for a lone uid). Each refusal is counted at the front end; owners it does not
// know are not limited.
TEST_F(TavoBook, ProcessAndUidLimitsSpanTheOwnersConnections) {
  tav_test_frontend::install();
  int next_id = 1;
  // Four connections of process p (pid 100 + p, uid 1000), eight ids each.
  auto fill_process = [&next_id](int p) {
    for (int c = 0; c < 4; ++c) {
      const uint32_t conn = 0x100 + static_cast<uint32_t>(p * 4 + c);
      tav_test_frontend::set_owner(static_cast<int32_t>(conn),
                                   {100 + p, 1000, static_cast<uint64_t>(p + 1)});
      for (int slot = 0; slot < TAVO_SRVC_CLIENT_SLOTS; ++slot) {
        const int rc = add(static_cast<uint8_t>(next_id), conn);
        if (rc != 0) return conn;
        ++next_id;
      }
    }
    return 0u;
  };
  {
    stderr_capture quiet;
    ASSERT_EQ(fill_process(0), 0u);
  }
  EXPECT_EQ(next_id - 1, TAVO_MAX_IDS_PER_PROCESS);

  // A fifth connection of the same process is refused its first id.
  tav_test_frontend::set_owner(0x1FF, {100, 1000, 1});
  int refused = 0;
  const std::string log = log_of([&] { refused = add(static_cast<uint8_t>(next_id), 0x1FF); });
  EXPECT_EQ(refused, -1);
  EXPECT_NE(log.find("tav_tavo_add_tav_service_client: process 100 holds 32 ids of service 3 on "
                     "conn_id=3, the most one process may hold; refusing client 33 for "
                     "tavo_client_id = 1ff\n"),
            std::string::npos)
      << log;
  ASSERT_EQ(tav_test_frontend::refusals().size(), 1u);
  EXPECT_EQ(tav_test_frontend::refusals()[0].owner.process, 1u);
  EXPECT_FALSE(tav_test_frontend::refusals()[0].uid_share);
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(kPort, kService, 33, 0x1FF));

  // Other processes of the uid take ids until it holds its share: the 128th is refused.
  uint32_t stopped = 0;
  {
    stderr_capture quiet;
    for (int p = 1; p < 4 && stopped == 0; ++p) stopped = fill_process(p);
  }
  EXPECT_EQ(stopped, 0x10Fu) << "the last connection of the fourth process";
  EXPECT_EQ(next_id, 128);
  ASSERT_EQ(tav_test_frontend::refusals().size(), 2u);
  EXPECT_EQ(tav_test_frontend::refusals()[1].owner.uid, 1000u);
  EXPECT_TRUE(tav_test_frontend::refusals()[1].uid_share);

  // An owner the front end does not know is not limited.
  EXPECT_EQ(add(200, 0x300), 0);
  EXPECT_EQ(tav_test_frontend::lookups().back(), 0x300) << "it was asked";
  EXPECT_TRUE(tav_tavo_owns_tav_service_client(kPort, kService, 200, 0x300));
  EXPECT_EQ(tav_test_frontend::refusals().size(), 2u);
}

}  // namespace
