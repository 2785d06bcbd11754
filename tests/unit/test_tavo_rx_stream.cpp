// Tests of the proxy port's byte stream: frames cut at any point by the end of a read are
// completed by the next read, delivered once each, and keep their headroom.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_rx.h"
#include "tests/support/tav_test_frontend.h"
#include "tests/support/tav_test_support.h"

namespace {

constexpr uint32_t kOwner = 0x77;

std::vector<uint8_t> frame(uint8_t service, uint8_t client, int payload_len) {
  std::vector<uint8_t> f = {0x01,
                            static_cast<uint8_t>((payload_len + 5) & 0xFF),
                            static_cast<uint8_t>((payload_len + 5) >> 8),
                            0x00,
                            service,
                            client};
  for (int i = 0; i < payload_len; ++i) f.push_back(static_cast<uint8_t>(i));
  return f;
}

// Hands bytes to the receive callback as the port layer does: in a heap buffer of the
// receive buffer's size, at its headroom offset, so that writing before it is caught.
void deliver(const std::vector<uint8_t> &bytes, size_t from, size_t to) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[TAVO_RX_BUF_SIZE]);
  std::copy(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to),
            buf.get() + TAVO_RX_HEADROOM);
  tav_tavo_rx_msg(TAVO_PROXY_CONN_ID, buf.get() + TAVO_RX_HEADROOM, static_cast<int>(to - from));
}

// What the owner is to get for frame(service, client, payload_len): message 0 of the proxy
// port naming the service and client id, with the frame's payload.
struct routed {
  uint32_t service_id;
  uint8_t client_id;
  std::vector<uint8_t> payload;
  bool operator==(const routed &o) const {
    return service_id == o.service_id && client_id == o.client_id && payload == o.payload;
  }
};
std::ostream &operator<<(std::ostream &os, const routed &r) {
  return os << "{service " << r.service_id << ", client " << int(r.client_id) << ", "
            << r.payload.size() << " bytes}";
}
routed expected(uint8_t service, uint8_t client, int payload_len) {
  const std::vector<uint8_t> f = frame(service, client, payload_len);
  return {service, client, std::vector<uint8_t>(f.begin() + TAVO_FRAME_HDR_SIZE, f.end())};
}
// What the owner got since the last call, every message checked to be message 0 of port 47.
std::vector<routed> owner_got() {
  std::vector<routed> out;
  for (const tav_test_sent &m : tav_test_frontend::sent()) {
    const tavo_msg_hdr h = m.hdr();
    EXPECT_EQ(m.to, static_cast<int32_t>(kOwner));
    EXPECT_EQ(h.msg_id, TAVO_MSG_SERVICE);
    EXPECT_EQ(h.conn_id, TAVO_PROXY_CONN_ID);
    out.push_back({h.service_id, h.client_id, m.payload()});
  }
  tav_test_frontend::clear();
  return out;
}

size_t count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ProxyStream, FramesCutAtEveryOffsetAreDeliveredOnceEach) {
  tav_test_start_core();
  tav_test_frontend::clear();
  tav_tavo_conn_set_flags(TAVO_PROXY_CONN_ID, TAVO_CONN_ACTIVE);
  ASSERT_EQ(tav_tavo_add_tav_service_client(TAVO_PROXY_CONN_ID, 1, 5, kOwner), 0);
  ASSERT_EQ(tav_tavo_add_tav_service_client(TAVO_PROXY_CONN_ID, 3, 9, kOwner), 0);

  // Three frames back to back: a short one, an empty one and a longer one.
  std::vector<uint8_t> stream = frame(1, 5, 2);
  for (const auto &f : {frame(3, 9, 0), frame(1, 5, 40)})
    stream.insert(stream.end(), f.begin(), f.end());
  const std::vector<routed> all = {expected(1, 5, 2), expected(3, 9, 0), expected(1, 5, 40)};

  for (size_t cut = 1; cut < stream.size(); ++cut) {
    stderr_capture capture;
    deliver(stream, 0, cut);
    deliver(stream, cut, stream.size());
    capture.restore();
    const std::string text = capture.text();
    EXPECT_EQ(owner_got(), all) << "cut at " << cut << "\n" << text;
    EXPECT_EQ(count(text, "service type(1) client id(5)"), 2u) << "cut at " << cut;
    EXPECT_EQ(count(text, "service type(3) client id(9)"), 1u) << "cut at " << cut;
  }

  // Byte by byte.
  stderr_capture capture;
  for (size_t i = 0; i < stream.size(); ++i) deliver(stream, i, i + 1);
  capture.restore();
  EXPECT_EQ(owner_got(), all);

  EXPECT_EQ(tav_tavo_remove_tav_service_client(TAVO_PROXY_CONN_ID, 1, 5, kOwner), TAVO_RESULT_OK);
  EXPECT_EQ(tav_tavo_remove_tav_service_client(TAVO_PROXY_CONN_ID, 3, 9, kOwner), TAVO_RESULT_OK);
}

TEST(ProxyStream, AHeaderNoFrameHasEndsTheReadAndTheNextStreamStartsClean) {
  tav_test_start_core();
  tav_test_frontend::clear();
  tav_tavo_conn_set_flags(TAVO_PROXY_CONN_ID, TAVO_CONN_ACTIVE);
  ASSERT_EQ(tav_tavo_add_tav_service_client(TAVO_PROXY_CONN_ID, 1, 5, kOwner), 0);
  const std::vector<uint8_t> valid = frame(1, 5, 1);
  std::vector<uint8_t> too_large = frame(1, 5, 6000);
  too_large.resize(4000);
  struct bogus_case {
    const char *what;
    std::vector<uint8_t> head;
    const char *line;
  };
  const bogus_case cases[] = {
      {"longer than a receive buffer", too_large,
       "tav_tavo: frame of 6006 bytes on conn_id=47 does not fit a receive buffer, dropped\n"},
      {"shorter than its header",
       {0x01, 0x02, 0x00, 0x00, 0x01, 0x05},
       "tav_tavo: frame length (2) shorter than its header, dropping the read\n"},
      {"wrong first byte",
       {0x07, 0x06, 0x00, 0x00, 0x01, 0x05},
       "tav_tavo: Received invalid I/F byte = 7\n"},
  };
  for (const bogus_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The valid frame right behind the bogus header is not taken for the start of a frame.
    std::vector<uint8_t> read = c.head;
    read.insert(read.end(), valid.begin(), valid.end());
    stderr_capture capture;
    deliver(read, 0, read.size());
    // The port layer closes the connection; its close forgets the stream.
    tav_tavo_proxy_closed();
    EXPECT_EQ(tav_tavo_get_status_flags(TAVO_PROXY_CONN_ID) & TAVO_CONN_ACTIVE, 0u);
    tav_tavo_conn_set_flags(TAVO_PROXY_CONN_ID, TAVO_CONN_ACTIVE);
    // A new connection's first frame is read as a frame of its own.
    deliver(valid, 0, valid.size());
    capture.restore();
    const std::string text = capture.text();
    EXPECT_EQ(count(text, c.line), 1u) << text;
    EXPECT_EQ(owner_got(), (std::vector<routed>{expected(1, 5, 1)})) << text;
  }
  EXPECT_EQ(tav_tavo_remove_tav_service_client(TAVO_PROXY_CONN_ID, 1, 5, kOwner), TAVO_RESULT_OK);
}

}  // namespace
