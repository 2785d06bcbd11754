// Frames the modem sends, routed end to end: several frames in one read, frames dropped alone
// or with the rest of their read, service 227, broadcasts to every owner newest first, frames
// without owner, the proxy stream's frames cut across reads, and service client ids that
// only their owner may talk on or release.
#include <string>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"

namespace {

using tavo_emu::bytes;
using tavo_emu::make_frame;

struct routed {
  uint32_t service;
  uint8_t client_id;
  uint8_t flags;
  bytes payload;
};

class tavod_rx_routing : public tavod_rx_fixture {
 protected:
  void SetUp() override {
    tavod_rx_fixture::SetUp();
    modem_answers = false;
  }
};

// The client owns client 4 of service 1, 5 of service 3 and 9 of service 227 on port 0.
// Each read is one push; whatever the read delivers must come before a marker frame pushed
// alone after it, so that nothing else was delivered from it.
TEST_F(tavod_rx_routing, frames_of_one_read_are_routed_until_one_cannot_be_framed) {
  ASSERT_TRUE(start_ports());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(obtain_client_id(&c, 0, 1, 4, 2, 1));
  ASSERT_TRUE(obtain_client_id(&c, 0, 3, 5, 3, 2));
  ASSERT_TRUE(obtain_client_id(&c, 0, 227, 9, 4, 3));

  const routed r1{1, 4, 0x80, {0x11, 0x12}};
  const routed r3{3, 5, 0x01, {0x31, 0x32, 0x33}};
  const routed r227{227, 9, 0x02, {0xE3, 0x01}};
  auto frame = [](const routed &r) {
    return make_frame(static_cast<uint8_t>(r.service), r.client_id, r.payload, r.flags);
  };
  const bytes f1 = frame(r1);
  const bytes f3 = frame(r3);
  const bytes f227 = frame(r227);
  auto first = [](const bytes &b, size_t n) { return bytes(b.begin(), b.begin() + n); };

  struct read_case {
    const char *what;
    bytes read;
    std::vector<routed> delivered;
    std::string log;  // the line the read leaves in the log; empty: none expected
  };
  const read_case cases[] = {
      {"two frames, their own header fields", tavod_cat({f1, f3}), {r1, r3}, ""},
      {"service 227 goes through the last book index", f227, {r227}, ""},
      {"a frame of service 44 is dropped alone",
       tavod_cat({f1, make_frame(44, 4, {0x44}), f3}),
       {r1, r3},
       "tav_tavo_rx_msg: bad service id = 44\n"},
      {"a frame of service 200 is dropped alone",
       tavod_cat({f1, make_frame(200, 5, {0xC8, 0xC8}), f3}),
       {r1, r3},
       "tav_tavo_rx_msg: bad service id = 200\n"},
      {"the last frame cut short",
       tavod_cat({f1, first(f3, 7)}),
       {r1},
       "tav_tavo: packet rem_bytes < length (8) + 1\n"},
      {"a length equal to the bytes that remain",
       tavod_cat({f3, first(f227, f227.size() - 1)}),
       {r3},
       "tav_tavo: packet rem_bytes < length (7) + 1\n"},
      {"a cut inside the next header",
       tavod_cat({f227, first(f1, 2)}),
       {r227},
       "tav_tavo: packet rem_bytes (2) too short for a TAVO header\n"},
      {"an if_type other than 1",
       tavod_cat({f1, tavod_bytes("02 07 00 00 03 05 AA BB"), f3}),
       {r1},
       "tav_tavo: Received invalid I/F byte = 2\n"},
      {"a length shorter than the header",
       tavod_cat({f3, tavod_bytes("01 04 00 00 01 04"), f1}),
       {r3},
       "tav_tavo: frame length (4) shorter than its header, dropping the read\n"},
  };
  uint8_t marker = 0;
  for (const read_case &rc : cases) {
    SCOPED_TRACE(rc.what);
    const int logged = rc.log.empty() ? 0 : count_log(rc.log);
    ASSERT_TRUE(modem().push(0, rc.read));
    for (const routed &r : rc.delivered) {
      EXPECT_TRUE(expect_routed(&c, 0, r.service, r.client_id, r.flags, r.payload));
    }
    // The read after a dropped rest starts afresh.
    const routed m{3, 5, 0, {0x4D, ++marker}};
    ASSERT_TRUE(modem().push(0, frame(m)));
    EXPECT_TRUE(expect_routed(&c, 0, m.service, m.client_id, m.flags, m.payload));
    if (!rc.log.empty()) {
      EXPECT_EQ(count_log(rc.log), logged + 1) << rc.log;
    }
  }
}

TEST_F(tavod_rx_routing, broadcast_reaches_every_owner_of_the_service_newest_first) {
  ASSERT_TRUE(start_ports());
  tavo_client owners[3];
  tavo_client other;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connect_client(&owners[i]));
    ASSERT_TRUE(obtain_client_id(&owners[i], 0, 3, static_cast<uint8_t>(5 + i),
                                 static_cast<uint8_t>(2 + i), 10));
  }
  ASSERT_TRUE(connect_client(&other));
  ASSERT_TRUE(obtain_client_id(&other, 0, 1, 8, 5, 11));

  // Eleven payload bytes: each copy is 51 bytes long, which no other send here is.
  const bytes payload = tavod_bytes("B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA");
  ASSERT_TRUE(modem().push_frame(0, 3, 0xFF, payload, 0x20));
  for (tavo_client &o : owners) {
    EXPECT_TRUE(expect_routed(&o, 0, 3, 0xFF, 0x20, payload));
  }
  // The sends went out newest node first.
  std::vector<std::string> order;
  for (const tavod_log_line &line : log_lines(tavod_sink::android)) {
    const std::string &t = line.text;
    if (t.find("tavod: TX message on fd=") == 0 && t.find(", len=51") != std::string::npos) {
      order.push_back(t.substr(t.find("clientID = ")));
    }
  }
  std::vector<std::string> newest_first;
  for (int i = 2; i >= 0; --i) {
    newest_first.push_back("clientID = " + tavod_hex(static_cast<uint32_t>(owners[i].id())) +
                           ", len=51");
  }
  EXPECT_EQ(order, newest_first);

  // Service 1's owner got nothing: its next frame is its own unicast.
  ASSERT_TRUE(modem().push_frame(0, 1, 8, {0x01}));
  EXPECT_TRUE(expect_routed(&other, 0, 1, 8, 0, {0x01}));
  // A service with no owner on the port: nobody, and no log line.
  const int unable = count_log("tavod: Unable to find tavo_client_id info");
  ASSERT_TRUE(modem().push_frames(0, {make_frame(2, 0xFF, {0x02}), make_frame(1, 8, {0x03})}));
  EXPECT_TRUE(expect_routed(&other, 0, 1, 8, 0, {0x03}));
  EXPECT_EQ(count_log("tavod: Unable to find tavo_client_id info"), unable);
  for (tavo_client &o : owners) EXPECT_TRUE(expect_quiet(&o));
}

TEST_F(tavod_rx_routing, frames_without_a_client_reach_nobody) {
  ASSERT_TRUE(start_ports());
  tavo_client c;
  tavo_client raw;
  ASSERT_TRUE(connect_registered(&c));
  ASSERT_TRUE(connect_registered(&raw, 1));
  ASSERT_TRUE(obtain_client_id(&c, 0, 3, 5, 2, 1));

  // A unicast whose client id nobody holds is logged with port, service and the id in hex.
  ASSERT_TRUE(modem().push_frame(0, 3, 0x2C, {0x01}));
  EXPECT_TRUE(wait_for_log(
      "tavod: Unable to find tavo_client_id info for conn_id=0, service_id=3, client_id=2c"));
  // A control-service frame for client id 0xFF is broadcast on an empty list: this
  // power-save indication reaches neither the control service (which would forward it raw and
  // send indication 12) nor any client; both clients' next frames are the marker's.
  bytes pwr_ff =
      tavod_rx_indication(tavo_emu::CTL_REG_PWR_SAVE_MODE,
                          tavo_emu::make_tlv(0x10, tavod_bytes("07 00 00 00 08 00 00 00")));
  pwr_ff[5] = 0xFF;
  ASSERT_TRUE(modem().push(0, pwr_ff));
  ASSERT_TRUE(expect_sync_marker(0, {&c, &raw}, {&raw}));
  EXPECT_TRUE(expect_quiet(&c));
  EXPECT_TRUE(expect_quiet(&raw));
}

TEST_F(tavod_rx_routing, service_client_ids_are_talked_on_and_released_by_their_owner_only) {
  ASSERT_TRUE(start_ports());
  tavo_client owner;
  tavo_client intruder;
  ASSERT_TRUE(connect_client(&owner));
  ASSERT_TRUE(connect_client(&intruder));
  ASSERT_TRUE(obtain_client_id(&owner, 0, 3, 5, 2, 1));

  const std::string who = tavod_hex(static_cast<uint32_t>(intruder.id()));
  const tavo_msg_hdr service = tavo_client_make_hdr(TAVO_MSG_SERVICE, intruder.id(), 7, 0, 3, 5);
  ASSERT_EQ(intruder.send_msg(service, tavod_bytes("AA BB")), 0);
  EXPECT_TRUE(tavod_expect_reply(&intruder, TAVO_MSG_SERVICE, 7, -1));
  EXPECT_EQ(count_log("tav_tavo_tx_msg: client " + who +
                      " does not own client 5 of service 3 on conn_id=0, refused\n"),
            1);

  ASSERT_TRUE(
      send_request(&intruder, TAVO_MSG_RELEASE_CLIENT_ID, 0, 8, tavo_cmd_release_client_id(3, 5)));
  EXPECT_TRUE(tavod_expect_reply(&intruder, TAVO_MSG_RELEASE_CLIENT_ID, 8, -1));
  ASSERT_TRUE(send_request(&intruder, TAVO_MSG_RAW_CTL_REQ, 0, 9,
                           tavod_bytes("00 00 23 00 05 00 01 02 00 03 05")));
  EXPECT_TRUE(tavod_expect_reply(&intruder, TAVO_MSG_RAW_CTL_REQ, 9, -1));
  EXPECT_EQ(count_log("tav_tavo_tx_msg: client " + who +
                      " does not own client 5 of service 3 on conn_id=0, release refused\n"),
            2);
  EXPECT_EQ(modem().log(0).drain_frames().size(), 0u);

  // The owner still holds the id: it talks on it, and frames for it reach the owner alone.
  const tavo_msg_hdr own = tavo_client_make_hdr(TAVO_MSG_SERVICE, owner.id(), 10, 0, 3, 5);
  ASSERT_EQ(owner.send_msg(own, tavod_bytes("CC")), 0);
  EXPECT_TRUE(expect_frame(0, "01 06 00 00 03 05 CC"));
  ASSERT_TRUE(modem().push_frame(0, 3, 5, {0xDD}));
  EXPECT_TRUE(expect_routed(&owner, 0, 3, 5, 0, {0xDD}));
  EXPECT_TRUE(expect_quiet(&intruder));
}

TEST_F(tavod_rx_routing, proxy_frame_cut_across_two_reads_is_delivered_whole) {
  modem_ports = {0, 18, 47};
  root_config.properties.emplace_back("ro.baseband", "svlte2a");
  ASSERT_TRUE(start_ports());
  ASSERT_TRUE(modem().wait_open(47, std::chrono::milliseconds(TAVOD_WAIT_MS)));
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  // The proxy port got no SYNC request: the request is its first control message.
  ASSERT_TRUE(obtain_client_id(&c, 47, 3, 5, 1, 1));

  bytes payload(20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
  const bytes f = make_frame(3, 5, payload, 0x10);
  // Cut inside the length field, and inside the payload.
  for (size_t cut : {size_t{2}, size_t{9}}) {
    SCOPED_TRACE(cut);
    const int first_reads =
        count_log("tav_tavo: TX/RX - RX " + std::to_string(cut) + " bytes on conn_id=47\n");
    ASSERT_TRUE(modem().push(47, bytes(f.begin(), f.begin() + cut)));
    ASSERT_TRUE(wait_rx(47, static_cast<int>(cut), first_reads + 1));
    ASSERT_TRUE(modem().push(47, bytes(f.begin() + cut, f.end())));
    EXPECT_TRUE(expect_routed(&c, 47, 3, 5, 0x10, payload));
  }
  EXPECT_EQ(count_log("TAVO header I/F(1), length(25) control flag(16)"), 2);
  EXPECT_EQ(count_log("tav_tavo: Received invalid I/F byte"), 0);
}

}  // namespace
