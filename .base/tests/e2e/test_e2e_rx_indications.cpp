// The modem's control indications as clients receive them: forwarded raw to the clients that
// asked for it only, the power-save indication as system indication 12 to every registered
// client, and indications that send nothing further.
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"

namespace {

using tavo_emu::bytes;
using tavo_emu::make_tlv;

class tavod_rx_indications : public tavod_rx_fixture {
 protected:
  void SetUp() override {
    tavod_rx_fixture::SetUp();
    modem_answers = false;
  }
};

TEST_F(tavod_rx_indications, indications_go_raw_to_the_clients_that_asked_and_power_save_to_all) {
  ASSERT_TRUE(start_ports());
  tavo_client plain;
  tavo_client raw;
  tavo_client unregistered;
  ASSERT_TRUE(connect_registered(&plain));
  ASSERT_TRUE(connect_registered(&raw, 1));
  ASSERT_TRUE(connect_client(&unregistered));
  // Registered with a value other than 1: no raw indications either.
  tavo_client two;
  ASSERT_TRUE(connect_registered(&two, 2));

  // An indication of an id the daemon does not handle: forwarded raw, whole, with the frame's
  // control flags, and nothing else.
  bytes unknown = tavod_rx_indication(0x55, make_tlv(0x20, {0xC1, 0xC2}));
  unknown[3] = 0x08;
  ASSERT_TRUE(modem().push(0, unknown));
  EXPECT_TRUE(expect_routed(&raw, 0, 0, 0, 0x08,
                            bytes(unknown.begin() + tavo_emu::FRAME_HEADER_SIZE, unknown.end())));
  EXPECT_TRUE(wait_for_log("Unknown CTL indication received, ind_id=55\n"));

  // The power-save indication: its two values are words 0 and 1 of indication 12, for every
  // registered client; a later 0x10 item replaces an earlier one, other items are skipped.
  const bytes pwr = tavod_rx_indication(
      tavo_emu::CTL_REG_PWR_SAVE_MODE,
      tavod_cat({make_tlv(0x10, tavod_bytes("09 00 00 00 09 00 00 00")), make_tlv(0x12, {0xEE}),
                 make_tlv(0x10, tavod_bytes("01 00 00 00 02 00 00 00"))}));
  ASSERT_TRUE(modem().push(0, pwr));
  EXPECT_TRUE(
      expect_routed(&raw, 0, 0, 0, 0, bytes(pwr.begin() + tavo_emu::FRAME_HEADER_SIZE, pwr.end())));
  for (tavo_client *c : {&plain, &raw, &two}) {
    EXPECT_TRUE(expect_sys_ind(c, TAVO_SYS_IND_PWR_SAVE_MODE, 1, 2));
  }
  EXPECT_EQ(count_log("tav_ctl_get_pwr_save_mode_rsp: Unknown TLV type = 12"), 1);

  // With only a 0x11 item, or an item cut short, nothing but the raw copy goes out.
  const bytes only_0x11 = tavod_rx_indication(
      tavo_emu::CTL_REG_PWR_SAVE_MODE, make_tlv(0x11, tavod_bytes("01 00 00 00 02 00 00 00")));
  const bytes short_0x10 = tavod_rx_indication(tavo_emu::CTL_REG_PWR_SAVE_MODE,
                                               make_tlv(0x10, tavod_bytes("01 00 00 00 02 00 00")));
  for (const bytes &ind : {only_0x11, short_0x10}) {
    ASSERT_TRUE(modem().push(0, ind));
    EXPECT_TRUE(expect_routed(&raw, 0, 0, 0, 0,
                              bytes(ind.begin() + tavo_emu::FRAME_HEADER_SIZE, ind.end())));
  }
  EXPECT_TRUE(wait_for_log("tav_ctl_get_pwr_save_mode_rsp: Unknown TLV type = 11"));
  ASSERT_TRUE(expect_sync_marker(0, {&plain, &raw, &two}, {&raw}));
  for (tavo_client *c : {&plain, &raw, &two, &unregistered}) EXPECT_TRUE(expect_quiet(c));
}

}  // namespace
