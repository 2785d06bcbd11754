// Framing on client sockets: the size limit, frames that arrive in pieces, stalled,
// trickling and unframeable streams, socket-header ids that are not the connection's own,
// and a client that stops reading.
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/tavod_fixture.h"
#include "util/tav_util_clock.h"

namespace {

class tavod_framing : public tavod_fixture {};

// A register of this client's own id whose body is padded to make a frame of msg_len bytes.
std::vector<uint8_t> padded_register(const tavo_client &c, uint32_t clnt_txn, size_t msg_len) {
  tavo_cmd_data body = tavo_cmd_register(c.id(), 0);
  body.resize(msg_len - TAVO_CLIENT_HEADROOM, 0);
  const tavo_msg_hdr h =
      tavo_client_make_hdr(TAVO_MSG_REGISTER_CLIENT, static_cast<uint32_t>(c.id()), clnt_txn, 0);
  return tavo_client_build_frame(c.id(), h, body.data(), body.size());
}

TEST_F(tavod_framing, largest_frame_is_delivered_and_a_larger_one_dropped_on_a_kept_connection) {
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));

  const std::vector<uint8_t> largest = padded_register(c, 1, TAVO_MAX_CLIENT_FRAME);
  ASSERT_EQ(largest.size(), 5120u);
  ASSERT_EQ(c.send_raw(largest.data(), largest.size()), 0);
  tavo_client_frame reply;
  ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 1, 0, &reply));
  EXPECT_EQ(reply.msg_len, TAVO_REPLY_BUF_SIZE);
  EXPECT_EQ(reply.body, std::vector<uint8_t>(TAVO_CMD_DATA_SIZE, 0));
  EXPECT_TRUE(wait_for_log("tavod: RX 5120 bytes on fd="));
  EXPECT_TRUE(wait_for_log("TAVO client ID 0 added to TAVO client ID list"));

  const std::vector<uint8_t> too_big = padded_register(c, 2, TAVO_MAX_CLIENT_FRAME + 1);
  ASSERT_EQ(c.send_raw(too_big.data(), too_big.size()), 0);
  // The next frame is read normally: the first reply is the one to the unregister.
  ASSERT_EQ(c.send_unregister(3), 0);
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_UNREGISTER_CLIENT, 3, 0));
  EXPECT_TRUE(wait_for_log("msg size=5113 from tavo client 0 too big, discarding..."));
  EXPECT_EQ(count_log("TAVO client ID 0 already tavo client list"), 0);
}

TEST_F(tavod_framing, frames_arriving_in_pieces_are_taken_whole) {
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));

  // Each piece is sent only once the daemon has read everything before it, so that it sees
  // the header and the payload cut at these points. The oversized frame comes first: its
  // drop must also collect its whole count.
  const std::vector<uint8_t> dropped = padded_register(c, 1, 6000);
  const std::vector<uint8_t> whole = padded_register(c, 2, TAVO_REPLY_BUF_SIZE);
  struct piece {
    const std::vector<uint8_t> *frame;
    size_t from, to;
  };
  const piece pieces[] = {
      {&dropped, 0, 3},       {&dropped, 3, 8},   {&dropped, 8, 2000}, {&dropped, 2000, 5999},
      {&dropped, 5999, 6000}, {&whole, 0, 5},     {&whole, 5, 8 + 10}, {&whole, 18, 40},
      {&whole, 40, 847},      {&whole, 847, 848},
  };
  for (const piece &p : pieces) {
    SCOPED_TRACE("piece " + std::to_string(p.from) + ".." + std::to_string(p.to));
    ASSERT_EQ(c.send_raw(p.frame->data() + p.from, p.to - p.from), 0);
    ASSERT_EQ(c.wait_consumed(TAVOD_WAIT_MS), 0);
  }
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 2, 0));
  EXPECT_EQ(count_log("msg size=5992 from tavo client 0 too big, discarding..."), 1);
  EXPECT_EQ(count_log("TAVO client ID 0 added to TAVO client ID list"), 1);
}

TEST_F(tavod_framing, stalled_client_is_closed_while_another_is_served) {
  ASSERT_TRUE(start());
  tavo_client stalled, other;
  ASSERT_TRUE(connect_client(&stalled));
  ASSERT_TRUE(connect_client(&other));

  // The whole header and part of the payload, and then nothing more.
  const std::vector<uint8_t> frame = padded_register(stalled, 1, TAVO_REPLY_BUF_SIZE);
  ASSERT_EQ(stalled.send_raw(frame.data(), 100), 0);
  ASSERT_EQ(other.send_register(2), 0);

  EXPECT_TRUE(tavod_expect_reply(&other, TAVO_MSG_REGISTER_CLIENT, 2, 0));
  EXPECT_EQ(stalled.wait_closed(TAVOD_WAIT_MS), 0);
  EXPECT_TRUE(wait_for_log("didn't return enough msg data, size rx=92, expected=840"));
  EXPECT_TRUE(wait_for_log("tavod: closing fd="));
  EXPECT_EQ(count_log("TAVO client ID 0 added to TAVO client ID list"), 0);

  // The main loop goes on serving.
  ASSERT_EQ(other.send_unregister(3), 0);
  EXPECT_TRUE(tavod_expect_reply(&other, TAVO_MSG_UNREGISTER_CLIENT, 3, 0));
}

// Each client sends a frame one byte at a time, every 100 ms (every 400 ms for the one
// that stays in the header): each byte comes well within 2 s of the one before, but the frame is
// not all in within 2 s of its first byte, so the daemon closes the connection, whatever part of
// the frame it is in, while it goes on serving another client.
TEST_F(tavod_framing, frame_trickled_byte_by_byte_is_closed_two_seconds_after_its_first_byte) {
  ASSERT_TRUE(start());
  tavo_client other;
  ASSERT_TRUE(connect_client(&other));
  struct trickle_case {
    const char *what;
    size_t sent_at_once;  // bytes of the frame sent before the trickle
    size_t msg_len;
    bool foreign_id;     // the socket header names an id that is not the connection's
    int ticks_per_byte;  // of 100 ms
  };
  const trickle_case cases[] = {
      {"header", 0, TAVO_REPLY_BUF_SIZE, false, 4},
      {"payload", 40, TAVO_REPLY_BUF_SIZE, false, 1},
      {"oversized frame's drain", 8, 6000, false, 1},
      {"foreign id frame's drain", 8, TAVO_REPLY_BUF_SIZE, true, 1},
  };
  struct trickler {
    tavo_client c;
    std::vector<uint8_t> frame;
    size_t next = 0;
    bool closed = false;
  };
  std::vector<trickler> ts(std::size(cases));
  for (size_t i = 0; i < ts.size(); ++i) {
    ASSERT_TRUE(connect_client(&ts[i].c));
    ts[i].frame = padded_register(ts[i].c, 1, cases[i].msg_len);
    if (cases[i].foreign_id) put_host32(ts[i].frame.data() + 4, 999);
    ASSERT_EQ(ts[i].c.send_raw(ts[i].frame.data(), cases[i].sent_at_once), 0);
    ts[i].next = cases[i].sent_at_once;
  }
  uint32_t txn = 1;
  size_t open_count = ts.size();
  const long long deadline = tav_util_now_ms() + TAVOD_WAIT_MS;
  for (int tick = 0; open_count > 0 && tav_util_now_ms() < deadline; ++tick) {
    for (size_t i = 0; i < ts.size(); ++i) {
      trickler &t = ts[i];
      if (t.closed || tick % cases[i].ticks_per_byte != 0) continue;
      if (t.next < t.frame.size() && t.c.send_raw(&t.frame[t.next], 1) == 0) {
        ++t.next;
      } else {
        t.closed = true;
        --open_count;
      }
    }
    // The other client is served meanwhile.
    ASSERT_EQ(other.send_register(txn), 0);
    ASSERT_TRUE(tavod_expect_reply(&other, TAVO_MSG_REGISTER_CLIENT, txn, 0));
    ++txn;
    ::poll(nullptr, 0, 100);
  }
  for (size_t i = 0; i < ts.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(ts[i].c.wait_closed(TAVOD_WAIT_MS), 0);
    EXPECT_LT(ts[i].next, ts[i].frame.size()) << "the whole frame went in";
    EXPECT_EQ(count_log("TAVO client ID " + tavod_hex(static_cast<uint32_t>(ts[i].c.id())) +
                        " added to TAVO client ID list"),
              0);
  }
  // The header case and the three payload cases: msg_len 848 (twice) and 6000.
  EXPECT_EQ(count_log("didn't return enough header data, size received="), 1);
  EXPECT_EQ(count_log("didn't return enough msg data, size rx="), 3);
  EXPECT_EQ(count_log(", expected=840"), 2);
  EXPECT_EQ(count_log(", expected=5992"), 1);
}

// The bound of a frame grows with what arrives (1 s for each 64 KiB, at most 10 s): a
// 200 000-byte frame sent in 10 pieces over 3 s is dropped whole and its connection stays,
// while a frame trickled one byte every 100 ms beside it is still closed 2 s after its first
// byte.
TEST_F(tavod_framing, large_frame_that_keeps_moving_is_dropped_while_a_trickle_is_closed_at_2_s) {
  ASSERT_TRUE(start());
  tavo_client big, trickler;
  ASSERT_TRUE(connect_client(&big));
  ASSERT_TRUE(connect_client(&trickler));
  constexpr size_t kBig = 200000;
  constexpr int kPieces = 10;
  constexpr int kTicks = 30;  // of 100 ms
  const std::vector<uint8_t> large = padded_register(big, 1, kBig);
  const std::vector<uint8_t> small = padded_register(trickler, 1, TAVO_REPLY_BUF_SIZE);

  size_t big_sent = 0;
  size_t trickled = 0;
  long long trickle_first_ms = 0;
  long long trickle_closed_ms = 0;
  for (int tick = 0; tick <= kTicks; ++tick) {
    const size_t due = kBig * static_cast<size_t>(tick * kPieces / kTicks + 1) / kPieces;
    if (big_sent < due && due <= kBig) {
      ASSERT_EQ(big.send_raw(large.data() + big_sent, due - big_sent), 0) << "tick " << tick;
      big_sent = due;
    }
    if (trickle_closed_ms == 0) {
      pollfd pfd = {trickler.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 0) == 1) {
        trickle_closed_ms = tav_util_now_ms();
      } else {
        if (trickled == 0) trickle_first_ms = tav_util_now_ms();
        ASSERT_EQ(trickler.send_raw(&small[trickled], 1), 0);
        ++trickled;
      }
    }
    ::poll(nullptr, 0, 100);
  }
  ASSERT_EQ(big_sent, kBig);

  // The large frame is dropped and the connection answers its next request.
  ASSERT_EQ(big.send_unregister(2), 0);
  EXPECT_TRUE(tavod_expect_reply(&big, TAVO_MSG_UNREGISTER_CLIENT, 2, 0));
  EXPECT_EQ(count_log("msg size=199992 from tavo client " +
                      tavod_hex(static_cast<uint32_t>(big.id())) + " too big, discarding..."),
            1);
  EXPECT_EQ(count_log(", expected=199992"), 0);

  ASSERT_EQ(trickler.wait_closed(TAVOD_WAIT_MS), 0);
  if (trickle_closed_ms == 0) trickle_closed_ms = tav_util_now_ms();
  const long long trickle_ms = trickle_closed_ms - trickle_first_ms;
  std::printf("trickled %zu bytes, closed %lld ms after the first\n", trickled, trickle_ms);
  EXPECT_GE(trickle_ms, 1900);
  // Well before the 3 s that 200 000 bytes earn, let alone the 10 s at most.
  EXPECT_LT(trickle_ms, 2900);
  EXPECT_EQ(count_log("didn't return enough msg data, size rx="), 1);
}

TEST_F(tavod_framing, frame_shorter_than_its_header_closes_the_connection) {
  ASSERT_TRUE(start());
  tavo_client other;
  ASSERT_TRUE(connect_client(&other));
  ASSERT_EQ(other.send_register(1), 0);
  ASSERT_TRUE(tavod_expect_reply(&other, TAVO_MSG_REGISTER_CLIENT, 1, 0));

  const int32_t lengths[] = {7, 4, 0, -1, INT_MIN};
  for (int32_t msg_len : lengths) {
    SCOPED_TRACE("msg_len " + std::to_string(msg_len));
    tavo_client c;
    ASSERT_TRUE(connect_client(&c));
    uint8_t hdr[TAVO_SOCK_HDR_SIZE];
    put_host32(hdr, static_cast<uint32_t>(msg_len));
    put_host32(hdr + 4, static_cast<uint32_t>(c.id()));
    ASSERT_EQ(c.send_raw(hdr, sizeof hdr), 0);
    EXPECT_EQ(c.wait_closed(TAVOD_WAIT_MS), 0);
    EXPECT_TRUE(wait_for_log("bad msg size=" + std::to_string(msg_len) + " from tavo client " +
                             tavod_hex(static_cast<uint32_t>(c.id())) + ", closing"));
  }
  // Nobody else lost anything.
  ASSERT_EQ(other.send_unregister(2), 0);
  EXPECT_TRUE(tavod_expect_reply(&other, TAVO_MSG_UNREGISTER_CLIENT, 2, 0));
}

TEST_F(tavod_framing, socket_header_id_other_than_the_connections_own_is_dropped) {
  ASSERT_TRUE(start());
  tavo_client c0, c1;
  ASSERT_TRUE(connect_client(&c0));
  ASSERT_TRUE(connect_client(&c1));
  ASSERT_EQ(c1.send_register(10), 0);
  ASSERT_TRUE(tavod_expect_reply(&c1, TAVO_MSG_REGISTER_CLIENT, 10, 0));

  // c0's first frames claim c1's id and an id never given out; both fall away unanswered.
  const tavo_cmd_data body = tavo_cmd_register(c0.id(), 0);
  const int32_t claimed[] = {c1.id(), 999};
  uint32_t txn = 1;
  for (int32_t id : claimed) {
    const tavo_msg_hdr h =
        tavo_client_make_hdr(TAVO_MSG_REGISTER_CLIENT, static_cast<uint32_t>(c0.id()), txn++, 0);
    ASSERT_EQ(c0.send_msg_as(id, h, body.data(), body.size()), 0);
  }
  ASSERT_EQ(c0.send_register(txn), 0);
  EXPECT_TRUE(tavod_expect_reply(&c0, TAVO_MSG_REGISTER_CLIENT, txn, 0));
  EXPECT_EQ(count_log("TAVO client ID 0 added to TAVO client ID list"), 1);
  EXPECT_EQ(count_log("carries tavo_client_id=1, not the connection's id 0, dropping"), 1);
  EXPECT_EQ(count_log("carries tavo_client_id=3e7, not the connection's id 0, dropping"), 1);

  // c1 kept its binding and its registration.
  ASSERT_EQ(c1.send_register(11), 0);
  EXPECT_TRUE(tavod_expect_reply(&c1, TAVO_MSG_REGISTER_CLIENT, 11, 0));
  EXPECT_EQ(count_log("TAVO client ID 1 already tavo client list, unable to add"), 1);
  EXPECT_EQ(count_log("tavod: Deleting duplicate mapping"), 0);
  EXPECT_EQ(count_log("TAVO start client ID 1 being deleted"), 0);
}

TEST_F(tavod_framing, client_that_stops_reading_is_disconnected) {
  ASSERT_TRUE(start());
  tavo_client reader, idle;
  ASSERT_TRUE(connect_client(&reader));
  ASSERT_TRUE(connect_client(&idle));
  const int small = 4096;
  ASSERT_EQ(::setsockopt(idle.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

  // Each request gets an 848-byte failure reply that idle never reads. The daemon sends
  // without waiting, so once the socket is full a reply cannot go out whole and the daemon
  // closes the connection; idle's sends then fail.
  const tavo_cmd_data body = tavo_cmd_empty();
  bool closed = false;
  for (uint32_t txn = 1; txn <= 20000 && !closed; ++txn) {
    const tavo_msg_hdr h =
        tavo_client_make_hdr(TAVO_MSG_ID_COUNT, static_cast<uint32_t>(idle.id()), txn, 0);
    closed = idle.send_msg(h, body) != 0;
  }
  EXPECT_TRUE(closed) << "the daemon kept a client whose socket was full";
  EXPECT_TRUE(wait_for_log("tavod: TX failed"));
  EXPECT_TRUE(wait_for_log("TAVO finish client ID 1 being deleted"));
  EXPECT_EQ(idle.wait_closed(TAVOD_WAIT_MS), 0);

  ASSERT_EQ(reader.send_register(1), 0);
  EXPECT_TRUE(tavod_expect_reply(&reader, TAVO_MSG_REGISTER_CLIENT, 1, 0));
}

}  // namespace
