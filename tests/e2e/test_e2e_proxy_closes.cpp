// Why the proxy connection was closed, end to end: a proxy that stops reading while a few
// frames wait is closed when the oldest of them has waited the write time-out; one that is
// flooded meanwhile is closed for its full output queue; one that goes away is closed for
// that. Each close names its own reason, and only that one, and the next message for the
// proxy connects again.
#include <string>
#include <vector>

#include "tests/e2e/tavod_modem_fixture.h"

namespace {

constexpr size_t kPayload = 4000;
constexpr int kWriteTimeoutMs = 1000;

constexpr const char *kStalled = ": a queued frame waited 1000 ms for the proxy to read\n";
constexpr const char *kFull = ": output queue full\n";
constexpr const char *kGone = ": the proxy closed the connection\n";
constexpr const char *const kReasons[] = {kStalled, kFull, kGone};

struct proxy_close_case {
  const char *name;
  bool reading;  // whether the proxy reads while the frames are sent
  int frames;    // frames of kPayload bytes sent to it in a burst
  bool goes_away;
  const char *reason;
};

class tavod_proxy_close : public tavod_modem_fixture,
                          public ::testing::WithParamInterface<proxy_close_case> {
 protected:
  void SetUp() override {
    tavod_modem_fixture::SetUp();
    modem_ports = {0, 18, 47};
    root_config.properties.emplace_back("ro.baseband", "svlte2a");
    daemon_env.push_back("TAVOD_PORT_WRITE_TIMEOUT_MS=" + std::to_string(kWriteTimeoutMs));
  }

  ::testing::AssertionResult send_service(tavo_client *c, uint32_t txn, size_t len, uint8_t tag) {
    if (c->send_msg(tavo_client_make_hdr(TAVO_MSG_SERVICE, c->id(), txn, 47, 2, 5),
                    std::vector<uint8_t>(len, tag)) != 0)
      return ::testing::AssertionFailure() << "send of message " << txn << " failed";
    return ::testing::AssertionSuccess();
  }
};

TEST_P(tavod_proxy_close, names_its_one_reason_and_the_next_message_connects_again) {
  const proxy_close_case &pc = GetParam();
  ASSERT_TRUE(start());
  ASSERT_TRUE(modem().wait_open(47, std::chrono::milliseconds(TAVOD_WAIT_MS)));
  modem().set_auto_answers(47, false);
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(obtain_client_id(&c, 47, 2, 5, 1, 1));

  // About 200 KB fill the daemon's socket to a proxy that does not read; 100 frames leave a
  // part of them waiting in its output queue, 300 more than that queue holds.
  modem().proxy()->set_reading(pc.reading);
  for (int n = 0; n < pc.frames; ++n) ASSERT_TRUE(send_service(&c, 100 + n, kPayload, 0x5A));
  // A proxy that goes away has read what was sent to it first: the daemon learns of it by
  // its read of the end of the stream, not by a send that finds the connection gone.
  if (pc.goes_away) {
    for (int n = 0; n < pc.frames; ++n)
      ASSERT_TRUE(modem().next_frame(47, std::chrono::milliseconds(TAVOD_WAIT_MS)).has_value());
    modem().proxy()->stop();
  }

  ASSERT_TRUE(wait_for_log(std::string("linux_tav_tavo_io: closing the proxy connection on fd=")))
      << "no close";
  ASSERT_TRUE(wait_for_log(pc.reason)) << pc.reason;
  ASSERT_TRUE(wait_for_log("tav_tavo: I/O Platform EVENT callback: event=3, conn_id=47\n"));
  for (const char *reason : kReasons)
    EXPECT_EQ(count_log(reason), reason == pc.reason ? 1 : 0) << reason;

  // A proxy that reads again: the next message connects and reaches it whole.
  if (pc.goes_away) {
    std::string err;
    ASSERT_TRUE(modem().proxy()->start(root_path(tavo_emu::PROXY_SOCKET_PATH), &err)) << err;
  }
  modem().proxy()->set_reading(true);
  ASSERT_TRUE(send_service(&c, 7, 1, 0xAB));
  ASSERT_TRUE(modem().wait_open(47, std::chrono::milliseconds(TAVOD_WAIT_MS), 2));
  bool marker = false;
  for (int i = 0; i < 1000 && !marker; ++i) {
    std::optional<tavo_emu::bytes> f = modem().next_frame(47, std::chrono::milliseconds(500));
    ASSERT_TRUE(f.has_value()) << "frame " << i;
    marker = *f == tavod_bytes("01 06 00 00 02 05 AB");
  }
  EXPECT_TRUE(marker);
  EXPECT_EQ(count_log("linux_tav_tavo_io: closing the proxy connection on fd="), 1);
  EXPECT_TRUE(daemon_alive());
}

INSTANTIATE_TEST_SUITE_P(reasons, tavod_proxy_close,
                         ::testing::Values(proxy_close_case{"stalled", false, 100, false, kStalled},
                                           proxy_close_case{"flooded", false, 300, false, kFull},
                                           proxy_close_case{"gone", true, 1, true, kGone}),
                         [](const ::testing::TestParamInfo<proxy_close_case> &p) {
                           return p.param.name;
                         });

}  // namespace
