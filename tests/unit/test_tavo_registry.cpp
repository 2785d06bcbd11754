// Unit tests of the registry of clients for indications: its bound, and broadcasts that go to
// every registered client from the copy of the list they take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/tav_proto_msg.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_client.h"
#include "tests/support/tav_test_frontend.h"
#include "tests/support/tav_test_support.h"

namespace {

class TavoRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    tav_tavo_registry_init();
    tav_test_frontend::install();
  }
  void TearDown() override {
    tav_tavo_set_frontend(nullptr);
    tav_tavo_registry_clear();
  }
};

TEST_F(TavoRegistry, HoldsItsBoundAndEveryBroadcastReachesAllOfIt) {
  stderr_capture log;
  for (int i = 0; i < TAVO_REGISTRY_MAX; ++i)
    ASSERT_EQ(tav_tavo_register_client(0x100 + static_cast<uint32_t>(i), i % 2), 0) << i;
  // Again for one already there: nothing changes, and it is no failure.
  EXPECT_EQ(tav_tavo_register_client(0x100, 1), 0);
  EXPECT_EQ(tav_tavo_register_client(0x900, 0), -1);
  log.restore();
  EXPECT_NE(log.text().find("TAVO client ID 900 trying to add new client, list full with 64 "
                            "clients\n"),
            std::string::npos)
      << log.text();

  std::vector<tav_tavo_registry_entry> entries;
  tav_tavo_registry_copy(&entries);
  EXPECT_EQ(entries.size(), static_cast<size_t>(TAVO_REGISTRY_MAX));

  {
    stderr_capture quiet;
    tav_tavo_broadcast_sys_ind(TAVO_SYS_IND_MODEM_RESET, nullptr);
    uint8_t buf[TAVO_CLIENT_HEADROOM + 16] = {};
    tav_tavo_broadcast_raw_ind(3, 0x27, 0, buf + TAVO_CLIENT_HEADROOM, 16);
  }
  std::vector<int32_t> told_reset;
  std::vector<int32_t> told_raw;
  for (const tav_test_sent &m : tav_test_frontend::sent()) {
    (m.hdr().msg_id == TAVO_SYS_IND_MODEM_RESET ? told_reset : told_raw).push_back(m.to);
  }
  std::sort(told_reset.begin(), told_reset.end());
  std::sort(told_raw.begin(), told_raw.end());
  std::vector<int32_t> all;
  std::vector<int32_t> raw;
  for (int i = 0; i < TAVO_REGISTRY_MAX; ++i) {
    all.push_back(0x100 + i);
    if (i % 2 == 1) raw.push_back(0x100 + i);
  }
  EXPECT_EQ(told_reset, all);
  EXPECT_EQ(told_raw, raw) << "only the clients that asked for raw indications";
}

}  // namespace
