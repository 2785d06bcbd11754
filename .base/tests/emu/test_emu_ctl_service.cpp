// Tests of the emulated modem's control service: the answers it gives, the ids it grants and
// refuses, the SYNC indication after a reset, echo, and switching the answers off.
#include <gtest/gtest.h>

#include "tavo_emu_ctl_service.h"

namespace tavo_emu {
namespace {

struct sent {
  int port;
  bytes frame;
  bool operator==(const sent &o) const { return port == o.port && frame == o.frame; }
};

std::ostream &operator<<(std::ostream &os, const sent &s) {
  return os << "port " << s.port << ": " << to_hex(s.frame);
}

class ctl_service_test : public ::testing::Test {
 protected:
  std::vector<sent> out;
  ctl_service svc{[this](int port, bytes frame) { out.push_back({port, std::move(frame)}); }};

  // Sends one request and returns the items of the single response, checking its header.
  bytes ask(int port, uint8_t txn, uint16_t msg_id, const bytes &items) {
    out.clear();
    svc.on_written(port, make_ctl_frame(CTL_FLAGS_REQUEST, txn, msg_id, items));
    EXPECT_EQ(out.size(), 1u);
    if (out.size() != 1) return {};
    frame_view f;
    EXPECT_EQ(parse_frame(out[0].frame.data(), out[0].frame.size(), &f), out[0].frame.size());
    EXPECT_EQ(out[0].port, port);
    EXPECT_EQ(f.service, 0);
    EXPECT_EQ(f.client_id, 0);
    EXPECT_EQ(f.control_flags, 0);
    ctl_msg rsp;
    EXPECT_TRUE(parse_ctl_msg(f.payload, &rsp));
    EXPECT_EQ(rsp.ctl_flags, CTL_FLAGS_RESPONSE);
    EXPECT_EQ(rsp.txn_id, txn);
    EXPECT_EQ(rsp.msg_id, msg_id);
    return rsp.items;
  }
};

const bytes OK = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};

bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ctl_service_test, TheSyncRequestIsAnsweredWithTheSameTransactionAndAResultItem) {
  svc.on_written(0, {0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x27, 0x00, 0x00, 0x00});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (sent{0,
                          {0x01, 0x12, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x27, 0x00, 0x07, 0x00,
                           0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}}));
}

TEST_F(ctl_service_test, RequestsWithFixedAnswers) {
  struct row {
    uint16_t msg_id;
    bytes items;
    bytes want;
  } rows[] = {
      {CTL_SET_DATA_FORMAT,
       {0x01, 0x01, 0x00, 0x01, 0x10, 0x02, 0x00, 0x02, 0x00},
       cat(OK, {0x10, 0x02, 0x00, 0x02, 0x00})},
      {CTL_SET_DATA_FORMAT, {0x01, 0x01, 0x00, 0x00}, cat(OK, {0x10, 0x02, 0x00, 0x00, 0x00})},
      {CTL_REG_PWR_SAVE_MODE, {0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}, OK},
      {CTL_CONFIG_PWR_SAVE, {0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}, OK},
      {CTL_GET_PWR_SAVE_MODE, {}, cat(OK, {0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {CTL_SET_PWR_SAVE_MODE, {0x01, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00}, OK},
      {CTL_GET_PWR_SAVE_MODE, {}, cat(OK, {0x01, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00})},
      {CTL_GET_VERSION_INFO, {}, cat(OK, {0x01, 0x1A, 0x00, 0x05, 0x00, 0x01, 0x00, 0x05,
                                          0x00, 0x01, 0x01, 0x00, 0x0C, 0x00, 0x02, 0x01,
                                          0x00, 0x07, 0x00, 0x03, 0x01, 0x00, 0x09, 0x00,
                                          0xE3, 0x01, 0x00, 0x02, 0x00})},
      {0x30, {}, {0x02, 0x04, 0x00, 0x01, 0x00, 0x5E, 0x00}},
      {CTL_GET_CLIENT_ID, {}, {0x02, 0x04, 0x00, 0x01, 0x00, 0x11, 0x00}},
      {CTL_GET_CLIENT_ID, {0x01, 0x05, 0x00}, {0x02, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00}},
  };
  uint8_t txn = 1;
  for (const row &r : rows) {
    EXPECT_EQ(ask(2, txn, r.msg_id, r.items), r.want)
        << "msg 0x" << std::hex << r.msg_id << " items " << to_hex(r.items);
    ++txn;
  }
}

TEST_F(ctl_service_test, ClientIdsAreGrantedPerPortAndServiceAndOnlyGrantedOnesReleased) {
  auto get = [&](int port, uint8_t service) {
    return ask(port, 9, CTL_GET_CLIENT_ID, {0x01, 0x01, 0x00, service});
  };
  auto release = [&](int port, uint8_t service, uint8_t id) {
    return ask(port, 10, CTL_RELEASE_CLIENT_ID, {0x01, 0x02, 0x00, service, id});
  };
  EXPECT_EQ(get(0, 3), cat(OK, {0x01, 0x02, 0x00, 0x03, 0x01}));
  EXPECT_EQ(get(0, 3), cat(OK, {0x01, 0x02, 0x00, 0x03, 0x02}));
  EXPECT_EQ(get(0, 227), cat(OK, {0x01, 0x02, 0x00, 0xE3, 0x01}));
  EXPECT_EQ(get(1, 3), cat(OK, {0x01, 0x02, 0x00, 0x03, 0x01}));
  EXPECT_EQ(svc.granted(0, 3), (std::vector<uint8_t>{1, 2}));

  const bytes refused = {0x02, 0x04, 0x00, 0x01, 0x00, 0x22, 0x00};
  EXPECT_EQ(release(0, 3, 1), cat(OK, {0x01, 0x02, 0x00, 0x03, 0x01}));
  EXPECT_EQ(release(0, 3, 1), refused);  // already released
  EXPECT_EQ(release(0, 3, 9), refused);  // never granted
  EXPECT_EQ(release(2, 3, 2), refused);  // granted on another port only
  EXPECT_EQ(svc.granted(0, 3), (std::vector<uint8_t>{2}));
  // A released id is not handed out again before the counter comes round.
  EXPECT_EQ(get(0, 3), cat(OK, {0x01, 0x02, 0x00, 0x03, 0x03}));

  using key = std::pair<int, int>;
  EXPECT_EQ(svc.all_granted(), (std::map<key, std::vector<uint8_t>>{
                                   {key{0, 3}, {2, 3}}, {key{0, 227}, {1}}, {key{1, 3}, {1}}}));
  svc.on_reset_started(0);
  EXPECT_EQ(svc.all_granted(), (std::map<key, std::vector<uint8_t>>{{key{1, 3}, {1}}}));
}

TEST_F(ctl_service_test, ASyncRequestForgetsThePortsIdsOnlyWhenAskedTo) {
  auto get = [&](int port) { return ask(port, 9, CTL_GET_CLIENT_ID, {0x01, 0x01, 0x00, 0x03}); };
  get(0);
  get(0);
  get(1);
  // By default a SYNC request keeps what was granted.
  EXPECT_EQ(ask(0, 5, CTL_SYNC, {}), OK);
  EXPECT_EQ(svc.granted(0, 3), (std::vector<uint8_t>{1, 2}));

  svc.set_forget_on_sync(0, true);
  EXPECT_EQ(ask(0, 6, CTL_SYNC, {}), OK);
  EXPECT_TRUE(svc.granted(0, 3).empty());
  EXPECT_EQ(svc.granted(1, 3), (std::vector<uint8_t>{1}));  // other ports keep theirs
  // A release of a forgotten id is refused, as after a reset.
  EXPECT_EQ(ask(0, 7, CTL_RELEASE_CLIENT_ID, {0x01, 0x02, 0x00, 0x03, 0x01}),
            (bytes{0x02, 0x04, 0x00, 0x01, 0x00, 0x22, 0x00}));

  svc.set_forget_on_sync(0, false);
  get(0);
  EXPECT_EQ(ask(0, 8, CTL_SYNC, {}), OK);
  EXPECT_EQ(svc.granted(0, 3).size(), 1u);
}

TEST_F(ctl_service_test, IdsRunOutAfter254AndWrapPastTheBroadcastId) {
  for (int i = 1; i <= 254; ++i) {
    bytes items = ask(4, 1, CTL_GET_CLIENT_ID, {0x01, 0x01, 0x00, 0x07});
    ASSERT_EQ(items, cat(OK, {0x01, 0x02, 0x00, 0x07, static_cast<uint8_t>(i)}));
  }
  EXPECT_EQ(ask(4, 1, CTL_GET_CLIENT_ID, {0x01, 0x01, 0x00, 0x07}),
            (bytes{0x02, 0x04, 0x00, 0x01, 0x00, 0x05, 0x00}));
  ask(4, 2, CTL_RELEASE_CLIENT_ID, {0x01, 0x02, 0x00, 0x07, 0x09});
  EXPECT_EQ(ask(4, 3, CTL_GET_CLIENT_ID, {0x01, 0x01, 0x00, 0x07}),
            cat(OK, {0x01, 0x02, 0x00, 0x07, 0x09}));
}

TEST_F(ctl_service_test, WhatIsNotARequestIsNotAnswered) {
  svc.on_written(0, make_ctl_frame(CTL_FLAGS_RESPONSE, 1, CTL_SYNC, OK));
  svc.on_written(0, make_ctl_frame(CTL_FLAGS_INDICATION, 0, CTL_SYNC, {}));
  svc.on_written(0, make_frame(0, 0, {0x00, 0x01, 0x27, 0x00, 0x05, 0x00}));  // length too big
  svc.on_written(0, make_frame(1, 4, {0xAB}));              // service 1 is not echoed
  svc.on_written(0, {0x02, 0x05, 0x00, 0x00, 0x00, 0x00});  // not a frame
  EXPECT_TRUE(out.empty());
}

TEST_F(ctl_service_test, EchoedServicesAnswerTheSameClientIdAndSeveralFramesInOneWrite) {
  svc.set_echo(1, true);
  svc.set_echo(227, true);
  bytes both = cat(make_frame(1, 4, {0xAB, 0xCD}), make_frame(227, 9, {}));
  both = cat(both, make_ctl_frame(CTL_FLAGS_REQUEST, 7, CTL_SYNC, {}));
  svc.on_written(3, both);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (sent{3, {0x01, 0x07, 0x00, 0x00, 0x01, 0x04, 0xAB, 0xCD}}));
  EXPECT_EQ(out[1], (sent{3, {0x01, 0x05, 0x00, 0x00, 0xE3, 0x09}}));
  EXPECT_EQ(out[2].frame, make_ctl_frame(CTL_FLAGS_RESPONSE, 7, CTL_SYNC, OK));
  svc.set_echo(1, false);
  out.clear();
  svc.on_written(3, make_frame(1, 4, {0xAB}));
  EXPECT_TRUE(out.empty());
}

TEST_F(ctl_service_test, TheSyncIndicationFollowsAClearedResetAndAutoOffSilencesAPort) {
  svc.on_reset_cleared(6);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0],
            (sent{6, {0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x27, 0x00, 0x00, 0x00}}));
  out.clear();
  svc.set_auto(6, false);
  svc.set_echo(1, true);
  svc.on_reset_cleared(6);
  svc.on_written(6,
                 make_ctl_frame(CTL_FLAGS_REQUEST, 1, CTL_GET_CLIENT_ID, {0x01, 0x01, 0x00, 0x03}));
  svc.on_written(6, make_frame(1, 1, {0x00}));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(svc.granted(6, 3).empty());
  EXPECT_TRUE(svc.auto_answers(7));
  svc.set_auto(6, true);
  svc.on_written(6, make_frame(1, 1, {0x00}));
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(ctl_service_test, HeldAnswersGoOutInOrderWhenTheHoldEndsAndAResetDropsThem) {
  svc.set_hold(2, true);
  svc.on_written(2, make_ctl_frame(CTL_FLAGS_REQUEST, 5, CTL_GET_CLIENT_ID, make_tlv(1, {3})));
  svc.on_written(2, make_ctl_frame(CTL_FLAGS_REQUEST, 6, CTL_SYNC, {}));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(svc.granted(2, 3), std::vector<uint8_t>{1}) << "granted while held";
  // Another port answers at once.
  svc.on_written(1, make_ctl_frame(CTL_FLAGS_REQUEST, 7, CTL_SYNC, {}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].port, 1);

  out.clear();
  svc.set_hold(2, false);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (sent{2, make_ctl_frame(CTL_FLAGS_RESPONSE, 5, CTL_GET_CLIENT_ID,
                                            cat(OK, make_tlv(1, {3, 1})))}));
  EXPECT_EQ(out[1], (sent{2, make_ctl_frame(CTL_FLAGS_RESPONSE, 6, CTL_SYNC, OK)}));

  out.clear();
  svc.set_hold(2, true);
  svc.on_written(2, make_ctl_frame(CTL_FLAGS_REQUEST, 8, CTL_SYNC, {}));
  svc.on_reset_started(2);
  svc.on_reset_cleared(2);
  svc.set_hold(2, false);
  ASSERT_EQ(out.size(), 1u) << "only the SYNC indication after the reset";
  EXPECT_EQ(out[0], (sent{2, make_ctl_frame(CTL_FLAGS_INDICATION, 0, CTL_SYNC, {})}));
}

}  // namespace
}  // namespace tavo_emu
