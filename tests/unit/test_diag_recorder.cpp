// Tests of the flight recorder: what a frame keeps with the hex dump off and on, how a port
// block is cut into records, the ring's wrap, records read whole while writers run, and the
// pcapng file that the dump writes, read back block by block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/tav_diag.h"
#include "platform/tav_diag_capture.h"
#include "platform/tav_diag_pcapng.h"
#include "platform/tav_diag_recorder.h"
#include "proto/tav_proto_msg.h"
#include "tests/support/tav_test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

std::vector<tav_diag_rec_entry> snapshot(uint64_t *lost = nullptr) {
  std::vector<tav_diag_rec_entry> out;
  const uint64_t l = tav_diag_rec_snapshot(&out);
  if (lost != nullptr) *lost = l;
  return out;
}

// A client frame: socket header, a client header with msg_id, then body_len bytes 0xB0...
bytes client_frame(uint32_t msg_id, int body_len) {
  bytes f(static_cast<size_t>(TAVO_CLIENT_HEADROOM + body_len));
  tavo_sock_hdr_write(f.data(), {static_cast<int32_t>(f.size()), 7});
  tavo_msg_hdr h{};
  h.msg_id = msg_id;
  h.tavo_client_id = 7;
  tavo_msg_hdr_write(f.data() + TAVO_SOCK_HDR_SIZE, h);
  for (int i = 0; i < body_len; ++i)
    f[static_cast<size_t>(TAVO_CLIENT_HEADROOM + i)] = static_cast<uint8_t>(0xB0 + i);
  return f;
}

// A TAVO frame of service with payload_len bytes 0xC0...
bytes port_frame(uint8_t service, int payload_len) {
  bytes f(static_cast<size_t>(TAVO_FRAME_HDR_SIZE + payload_len));
  tavo_frame_hdr_write(
      f.data(), {TAVO_FRAME_IF_TYPE, static_cast<uint16_t>(payload_len + TAVO_FRAME_MIN_LENGTH), 0,
                 service, 1});
  for (int i = 0; i < payload_len; ++i)
    f[static_cast<size_t>(TAVO_FRAME_HDR_SIZE + i)] = static_cast<uint8_t>(0xC0 + i);
  return f;
}

class DiagRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    tav_diag_rec_clear();
    tav_diag_set_traffic_dump(false);
  }
  void TearDown() override {
    tav_diag_set_traffic_dump(false);
    tav_diag_rec_clear();
  }
};

TEST_F(DiagRecorder, FramesKeepHeadersOnlyUnlessTheHexDumpIsOn) {
  struct Case {
    const char *name;
    bool client;
    uint32_t id;  // msg_id, or the service of a port frame
    int body;     // body or payload bytes
    bool hexdump;
    size_t kept;
  };
  const Case cases[] = {
      {"service message", true, TAVO_MSG_SERVICE, 20, false, 40},
      {"service message, hex dump", true, TAVO_MSG_SERVICE, 20, true, 60},
      {"control request block", true, TAVO_MSG_GET_CLIENT_ID, 808, false, TAV_DIAG_REC_KEEP_MAX},
      {"short register", true, TAVO_MSG_REGISTER_CLIENT, 8, false, 48},
      {"service frame", false, 3, 20, false, 6},
      {"service frame, hex dump", false, 3, 20, true, 26},
      {"control frame", false, 0, 20, false, 26},
      {"large service frame, hex dump", false, 3, 600, true, TAV_DIAG_REC_KEEP_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tav_diag_rec_clear();
    tav_diag_set_traffic_dump(c.hexdump);
    const bytes f =
        c.client ? client_frame(c.id, c.body) : port_frame(static_cast<uint8_t>(c.id), c.body);
    if (c.client) {
      tav_diag_rec_client_accepted(9, 2, 1234, 1001, 7);
      tav_diag_rec_client_frame(9, TAV_DIAG_REC_IN, f.data(), f.data() + TAVO_SOCK_HDR_SIZE,
                                static_cast<int>(f.size()) - TAVO_SOCK_HDR_SIZE);
    } else {
      tav_diag_rec_port_data(5, TAV_DIAG_REC_OUT, f.data(), static_cast<int>(f.size()));
    }
    const std::vector<tav_diag_rec_entry> recs = snapshot();
    ASSERT_EQ(recs.size(), c.client ? 2u : 1u);
    const tav_diag_rec_entry &r = recs.back();
    EXPECT_EQ(r.wire_len, f.size());
    ASSERT_EQ(r.bytes.size(), c.kept);
    EXPECT_EQ(r.bytes, bytes(f.begin(), f.begin() + static_cast<long>(c.kept)));
    EXPECT_EQ((r.flags & TAV_DIAG_REC_F_CUT) != 0, c.kept < f.size());
    if (c.client) {
      EXPECT_EQ(r.kind, TAV_DIAG_REC_CLIENT);
      EXPECT_EQ(r.dir, TAV_DIAG_REC_IN);
      EXPECT_EQ(r.fd, 9);
      EXPECT_EQ(r.listener, 2);
      EXPECT_EQ(r.pid, 1234);
      EXPECT_EQ(r.uid, 1001u);
      EXPECT_EQ(r.tavo_client_id, 7);
      EXPECT_EQ(r.conn_id, TAV_DIAG_REC_NO_CONN);
    } else {
      EXPECT_EQ(r.kind, TAV_DIAG_REC_PORT);
      EXPECT_EQ(r.dir, TAV_DIAG_REC_OUT);
      EXPECT_EQ(r.conn_id, 5);
      EXPECT_EQ(r.fd, -1);
      EXPECT_EQ(r.listener, TAV_DIAG_REC_NO_LISTENER);
    }
  }
}

TEST_F(DiagRecorder, PortBlockIsCutIntoFramesAndARest) {
  // Two frames, then one that claims more than is left: three records, the last holding
  // its first header's worth of bytes only (the rest may be a payload).
  const bytes a = port_frame(3, 4);
  const bytes b = port_frame(0, 9);
  bytes cut = port_frame(3, 10);
  cut.resize(8);
  bytes block = a;
  block.insert(block.end(), b.begin(), b.end());
  block.insert(block.end(), cut.begin(), cut.end());
  tav_diag_rec_port_data(2, TAV_DIAG_REC_IN, block.data(), static_cast<int>(block.size()));
  const std::vector<tav_diag_rec_entry> recs = snapshot();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].wire_len, a.size());
  EXPECT_EQ(recs[0].bytes.size(), 6u);
  EXPECT_EQ(recs[1].wire_len, b.size());
  EXPECT_EQ(recs[1].bytes, b);
  EXPECT_EQ(recs[2].wire_len, 8u);
  EXPECT_EQ(recs[2].bytes, bytes(cut.begin(), cut.begin() + 6));
  for (const tav_diag_rec_entry &r : recs) EXPECT_EQ(r.conn_id, 2);
  EXPECT_LE(recs[0].time_ns, recs[2].time_ns);
}

// The proxy port's reads cut a stream: a frame that one read cuts is marked partial, and its
// rest, at the head of the next read, a continuation that keeps nothing of the payload
// unless the hex dump is on. On another port the same bytes are a cut frame and bytes that
// are no frame, of which only the first is kept.
TEST_F(DiagRecorder, ProxyStreamFramesCutByAReadAreMarkedAndKeepNoPayload) {
  struct Want {
    uint32_t wire_len;
    size_t kept;
    uint8_t flags;
  };
  struct Case {
    const char *name;
    uint32_t port;
    bool hexdump;
    std::vector<Want> want;
  };
  const uint8_t CUT = TAV_DIAG_REC_F_CUT, CONT = TAV_DIAG_REC_F_CONT,
                PARTIAL = TAV_DIAG_REC_F_PARTIAL;
  const Case cases[] = {
      {"proxy",
       47,
       false,
       {{10, 6, CUT}, {4, 4, PARTIAL}, {12, 0, CONT | CUT}, {9, 6, CUT}, {0, 0, 0}, {9, 6, CUT}}},
      {"proxy, hex dump",
       47,
       true,
       {{10, 10, 0}, {4, 4, PARTIAL}, {12, 12, CONT}, {9, 9, 0}, {0, 0, 0}, {9, 9, 0}}},
      {"device port", 3, false, {{10, 6, CUT}, {4, 4, 0}, {21, 1, CUT}, {0, 0, 0}, {9, 6, CUT}}},
  };
  const bytes a = port_frame(3, 4);
  const bytes b = port_frame(3, 10);
  const bytes c = port_frame(3, 3);
  bytes read1 = a;
  read1.insert(read1.end(), b.begin(), b.begin() + 4);
  bytes read2(b.begin() + 4, b.end());
  read2.insert(read2.end(), c.begin(), c.end());
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    tav_diag_rec_clear();
    tav_diag_set_traffic_dump(k.hexdump);
    tav_diag_rec_port_data(k.port, TAV_DIAG_REC_IN, read1.data(), static_cast<int>(read1.size()));
    tav_diag_rec_port_data(k.port, TAV_DIAG_REC_IN, read2.data(), static_cast<int>(read2.size()));
    // A new connection starts with a whole frame, whatever the last one cut.
    tav_diag_rec_port_data(k.port, TAV_DIAG_REC_IN, read1.data(), static_cast<int>(read1.size()));
    tav_diag_rec_event(TAV_DIAG_EV_PROXY_CLOSED, 47, -1, 0);
    tav_diag_rec_port_data(k.port, TAV_DIAG_REC_IN, c.data(), static_cast<int>(c.size()));
    std::vector<tav_diag_rec_entry> recs = snapshot();
    // The third read's records are not looked at: only what follows the close.
    std::vector<tav_diag_rec_entry> seen(recs.begin(),
                                         recs.begin() + static_cast<long>(k.want.size()) - 2);
    seen.insert(seen.end(), recs.end() - 2, recs.end());
    ASSERT_EQ(seen.size(), k.want.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      if (seen[i].kind == TAV_DIAG_REC_EVENT) {
        EXPECT_EQ(seen[i].event, TAV_DIAG_EV_PROXY_CLOSED);
        continue;
      }
      EXPECT_EQ(seen[i].wire_len, k.want[i].wire_len);
      EXPECT_EQ(seen[i].bytes.size(), k.want[i].kept);
      EXPECT_EQ(seen[i].flags, k.want[i].flags);
    }
  }
}

TEST_F(DiagRecorder, RingKeepsTheNewestAndCountsTheLost) {
  const uint32_t extra = 10;
  for (uint32_t i = 0; i < TAV_DIAG_REC_SLOTS + extra; ++i)
    tav_diag_rec_event(TAV_DIAG_EV_REQUEST_TIMED_OUT, 1, -1, i);
  uint64_t lost = 0;
  const std::vector<tav_diag_rec_entry> recs = snapshot(&lost);
  EXPECT_EQ(lost, extra);
  ASSERT_EQ(recs.size(), TAV_DIAG_REC_SLOTS);
  for (uint32_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].seq, extra + i);
    EXPECT_EQ(recs[i].arg, extra + i);
  }
}

// Writers on four threads while the reader reads: every record the reader returns is one
// writer's whole record (its fields agree with each other), never a mix.
TEST_F(DiagRecorder, RecordsReadWhileWrittenAreWhole) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Stops and joins the writers also when an assertion ends the test early.
  struct joiner {
    std::atomic<bool> &stop;
    std::vector<std::thread> &threads;
    ~joiner() {
      stop.store(true);
      for (std::thread &w : threads) w.join();
    }
  } join_at_end{stop, writers};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t, &stop] {
      uint8_t frame[64];
      for (uint32_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        tavo_frame_hdr_write(frame, {TAVO_FRAME_IF_TYPE, 63, 0, 0, static_cast<uint8_t>(t)});
        for (int i = 6; i < 64; ++i) frame[i] = static_cast<uint8_t>(n + static_cast<uint32_t>(i));
        tav_diag_rec_port_data(static_cast<uint32_t>(t), TAV_DIAG_REC_IN, frame, sizeof frame);
      }
    });
  }
  size_t checked = 0;
  for (int round = 0; round < 50 || checked < 10000; ++round) {
    for (const tav_diag_rec_entry &r : snapshot()) {
      ASSERT_EQ(r.bytes.size(), 64u);
      ASSERT_EQ(r.bytes[5], r.conn_id);
      const uint8_t n = static_cast<uint8_t>(r.bytes[6] - 6);
      for (int i = 6; i < 64; ++i)
        ASSERT_EQ(r.bytes[static_cast<size_t>(i)], static_cast<uint8_t>(n + i));
      ++checked;
    }
  }
  EXPECT_GE(checked, 10000u);
}

// A minimal reader of the file, enough to check what the writer wrote.
struct block {
  uint32_t type;
  bytes body;  // between the length fields
};

std::vector<block> blocks_of(const bytes &file) {
  std::vector<block> out;
  size_t at = 0;
  while (at + 12 <= file.size()) {
    const uint32_t type = get_le32(file.data() + at);
    const uint32_t len = get_le32(file.data() + at + 4);
    if (len < 12 || len % 4 != 0 || at + len > file.size()) break;
    EXPECT_EQ(get_le32(file.data() + at + len - 4), len);
    out.push_back({type, bytes(file.begin() + static_cast<long>(at + 8),
                               file.begin() + static_cast<long>(at + len - 4))});
    at += len;
  }
  EXPECT_EQ(at, file.size());
  return out;
}

// The options from offset at of a block body: code -> value.
std::vector<std::pair<uint16_t, bytes>> options_of(const bytes &body, size_t at) {
  std::vector<std::pair<uint16_t, bytes>> out;
  while (at + 4 <= body.size()) {
    const uint16_t code = get_le16(body.data() + at);
    const uint16_t len = get_le16(body.data() + at + 2);
    if (code == 0) break;
    out.emplace_back(code, bytes(body.begin() + static_cast<long>(at + 4),
                                 body.begin() + static_cast<long>(at + 4 + len)));
    at += 4 + (len + 3u) / 4 * 4;
  }
  return out;
}

std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }

TEST_F(DiagRecorder, PcapngHasInterfacesTimesDirectionsAndExportedPdus) {
  tav_diag_rec_client_accepted(4, 1, 321, 1000, 12);
  const bytes cf = client_frame(TAVO_MSG_SERVICE, 3);
  tav_diag_rec_client_frame(4, TAV_DIAG_REC_IN, cf.data(), cf.data() + 8,
                            static_cast<int>(cf.size()) - 8);
  const bytes pf = port_frame(3, 3);
  tav_diag_rec_port_data(47, TAV_DIAG_REC_OUT, pf.data(), static_cast<int>(pf.size()));
  tav_diag_rec_port_data(2, TAV_DIAG_REC_IN, pf.data(), static_cast<int>(pf.size()));
  tav_diag_rec_event(TAV_DIAG_EV_RESET_DETECTED, 2, -1, 0);
  const std::vector<tav_diag_rec_entry> recs = snapshot();
  ASSERT_EQ(recs.size(), 5u);
  tav_pcapng_names names{};
  names.port[2] = "DATA7_CNTL";
  const std::vector<block> bs = blocks_of(tav_pcapng_build(recs, 3, names));

  ASSERT_FALSE(bs.empty());
  EXPECT_EQ(bs[0].type, 0x0A0D0D0Au);
  EXPECT_EQ(get_le32(bs[0].body.data()), 0x1A2B3C4Du);
  std::vector<std::string> ifaces;
  std::vector<const block *> packets;
  for (const block &b : bs) {
    if (b.type == 1) {
      EXPECT_EQ(get_le16(b.body.data()), TAV_PCAPNG_LINKTYPE_EXPORTED_PDU);
      const auto opts = options_of(b.body, 8);
      ASSERT_EQ(opts.size(), 2u);
      EXPECT_EQ(opts[1], std::make_pair(uint16_t{9}, bytes{9}));  // nanoseconds
      ifaces.push_back(text(opts[0].second));
    } else if (b.type == 6) {
      // Every packet's interface was described before it.
      EXPECT_LT(get_le32(b.body.data()), ifaces.size());
      packets.push_back(&b);
    }
  }
  const std::vector<std::string> want = {"tavod events", "listener audio", "port 47",
                                         "port 2 DATA7_CNTL"};
  EXPECT_EQ(ifaces, want);
  ASSERT_EQ(packets.size(), recs.size());

  // The client frame: interface "listener audio", inbound, cut to its headers, credentials
  // in the comment, the exported-PDU tags naming the dissector.
  const bytes &p = packets[1]->body;
  EXPECT_EQ(get_le32(p.data()), 1u);
  const uint64_t ts = (uint64_t{get_le32(p.data() + 4)} << 32) | get_le32(p.data() + 8);
  EXPECT_EQ(ts, recs[1].time_ns);
  const uint32_t caplen = get_le32(p.data() + 12);
  const uint32_t origlen = get_le32(p.data() + 16);
  const bytes tags = {0, 12, 0, 8, 't', 'a', 'v', 'o', 'd', 0, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(caplen, tags.size() + TAV_PCAPNG_REC_HDR_SIZE + 40);
  EXPECT_EQ(bytes(p.begin() + 20, p.begin() + 20 + static_cast<long>(tags.size())), tags);
  EXPECT_EQ(caplen, tags.size() + TAV_PCAPNG_REC_HDR_SIZE + 40);
  EXPECT_EQ(origlen, tags.size() + TAV_PCAPNG_REC_HDR_SIZE + cf.size());
  const uint8_t *rec = p.data() + 20 + tags.size();
  EXPECT_EQ(rec[1], TAV_DIAG_REC_CLIENT);
  EXPECT_EQ(rec[2], TAV_DIAG_REC_IN);
  EXPECT_EQ(rec[4], 1);
  EXPECT_EQ(get_le32(rec + 20), 321u);
  EXPECT_EQ(get_le32(rec + 28), cf.size());
  EXPECT_EQ(bytes(rec + TAV_PCAPNG_REC_HDR_SIZE, rec + TAV_PCAPNG_REC_HDR_SIZE + 40),
            bytes(cf.begin(), cf.begin() + 40));
  const auto opts = options_of(p, 20 + (caplen + 3u) / 4 * 4);
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(text(opts[0].second), "seq=1 fd=4 pid=321 uid=1000 listener=audio tavo_client_id=7");
  EXPECT_EQ(opts[1], std::make_pair(uint16_t{2}, bytes{1, 0, 0, 0}));
  // The port write is outbound; the event carries no direction.
  EXPECT_EQ(options_of(packets[2]->body, 20 + (get_le32(packets[2]->body.data() + 12) + 3u) / 4 * 4)
                .back()
                .second,
            (bytes{2, 0, 0, 0}));
  EXPECT_EQ(options_of(packets[4]->body, 20 + (get_le32(packets[4]->body.data() + 12) + 3u) / 4 * 4)
                .size(),
            1u);
}

// Files go in whole under their sequence number, the one TAV_PCAPNG_FILES_KEPT dumps older
// goes, and a directory that is not there costs one line and leaves nothing behind.
TEST_F(DiagRecorder, DumpFilesAreWrittenWholeAndOnlyTheLastAreKept) {
  char tmpl[] = "/tmp/tav_rec_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const bytes content = {1, 2, 3, 4, 5};
  char path[256];
  for (uint64_t seq = 1; seq <= TAV_PCAPNG_FILES_KEPT + 1; ++seq)
    ASSERT_EQ(tav_pcapng_write_file(dir.c_str(), seq, content, path, sizeof path), 0);
  EXPECT_EQ(std::string(path),
            dir + "/tavod-" + std::to_string(TAV_PCAPNG_FILES_KEPT + 1) + ".pcapng");
  struct stat st;
  EXPECT_NE(::stat((dir + "/tavod-1.pcapng").c_str(), &st), 0);
  for (uint64_t seq = 2; seq <= TAV_PCAPNG_FILES_KEPT + 1; ++seq) {
    const std::string f = dir + "/tavod-" + std::to_string(seq) + ".pcapng";
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_size, 5);
    ::unlink(f.c_str());
  }

  tav_platform_trax_init = 0;
  const std::string missing = dir + "/gone";
  stderr_capture capture;
  const int rc = tav_pcapng_write_file(missing.c_str(), 9, content, path, sizeof path);
  capture.restore();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(capture.text(), "E/Diag_Lib: tavod: flight recorder dump to " + missing +
                                "/tavod-9.pcapng failed, errno=[2:No such file or directory]\n");
  EXPECT_EQ(::rmdir(dir.c_str()), 0) << "the directory holds a file left behind";
}

// The capture's ring of files: each file a section of its own that describes its interfaces
// before their packets and holds the records in order; full files give way to the next, the
// oldest written over; a gap in the recorder's ring shows as an event with its count.
class DiagCapture : public DiagRecorder {
 protected:
  void SetUp() override {
    DiagRecorder::SetUp();
    char tmpl[] = "/tmp/tav_cap_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    tav_diag_capture_stop_for_test();
    for (uint32_t n = 0; n < 8; ++n) ::unlink(path(n).c_str());
    ::rmdir(dir_.c_str());
    DiagRecorder::TearDown();
  }
  std::string path(uint32_t n) const { return dir_ + "/cap-" + std::to_string(n) + ".pcapng"; }
  static bytes file(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The packets of one file: checks its blocks' order and returns each packet's comment and
  // the event number in its record header (0 for a frame).
  static std::vector<std::pair<std::string, uint16_t>> packets(const bytes &f) {
    std::vector<std::pair<std::string, uint16_t>> out;
    const std::vector<block> bs = blocks_of(f);
    EXPECT_FALSE(bs.empty());
    if (bs.empty()) return out;
    EXPECT_EQ(bs[0].type, 0x0A0D0D0Au);
    uint32_t ifaces = 0;
    for (size_t i = 1; i < bs.size(); ++i) {
      if (bs[i].type == 1) ++ifaces;
      if (bs[i].type != 6) continue;
      const bytes &p = bs[i].body;
      EXPECT_LT(get_le32(p.data()), ifaces);
      const uint32_t caplen = get_le32(p.data() + 12);
      const uint8_t *rec = p.data() + 20 + 16;
      const auto opts = options_of(p, 20 + (caplen + 3u) / 4 * 4);
      out.emplace_back(opts.empty() ? "" : text(opts[0].second), get_le16(rec + 8));
    }
    return out;
  }
  std::string dir_;
};

TEST_F(DiagCapture, FilesFillInTurnAndKeepTheRecordsInOrder) {
  tav_diag_capture_setup((dir_ + "/cap").c_str(), 2000, 3);
  const bytes pf = port_frame(3, 20);
  const int total = 100;
  for (int i = 0; i < total; ++i) {
    tav_diag_rec_port_data(static_cast<uint32_t>(i % 3), TAV_DIAG_REC_IN, pf.data(),
                           static_cast<int>(pf.size()));
    if (i % 7 == 0) tav_diag_capture_pass();
  }
  tav_diag_capture_pass();
  tav_diag_capture_stop_for_test();
  tav_diag_capture_stats st{};
  tav_diag_capture_get_stats(&st);
  EXPECT_TRUE(st.on);
  EXPECT_EQ(st.records, static_cast<uint64_t>(total));
  EXPECT_EQ(st.lost, 0u);
  EXPECT_GT(st.files, 3u);  // the ring went round
  // The three files hold the newest records, oldest file first, with no gap between.
  std::vector<uint64_t> seqs;
  for (uint32_t k = 0; k < 3; ++k) {
    const uint32_t n = static_cast<uint32_t>((st.files + k) % 3);
    const bytes f = file(path(n));
    EXPECT_LE(f.size(), 2000u + 400u) << n;
    for (const auto &p : packets(f)) seqs.push_back(std::stoull(p.first.substr(4)));
  }
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.back(), static_cast<uint64_t>(total - 1));
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  EXPECT_EQ(::access(path(3).c_str(), F_OK), -1);
}

TEST_F(DiagCapture, RecordsTheRingWroteOverAreCountedInTheFileAndTheStats) {
  tav_diag_capture_setup((dir_ + "/cap").c_str(), 1u << 30, 2);
  const uint32_t extra = 100;
  for (uint32_t i = 0; i < TAV_DIAG_REC_SLOTS + extra; ++i)
    tav_diag_rec_event(TAV_DIAG_EV_REQUEST_TIMED_OUT, 1, -1, i);
  tav_diag_capture_pass();
  tav_diag_capture_stop_for_test();
  tav_diag_capture_stats st{};
  tav_diag_capture_get_stats(&st);
  EXPECT_EQ(st.lost, extra);
  EXPECT_EQ(st.records, TAV_DIAG_REC_SLOTS);
  const auto ps = packets(file(path(0)));
  ASSERT_EQ(ps.size(), TAV_DIAG_REC_SLOTS + 1);
  EXPECT_EQ(ps[0].second, TAV_DIAG_EV_CAPTURE_LOST);
  EXPECT_EQ(ps[1].first, "seq=" + std::to_string(extra));
  // The next file's header says what was lost before it.
  tav_diag_rec_event(TAV_DIAG_EV_REQUEST_TIMED_OUT, 1, -1, 0);
  tav_diag_capture_pass();
  tav_diag_capture_stop_for_test();
  const std::vector<block> next = blocks_of(file(path(1)));
  ASSERT_FALSE(next.empty());
  const auto shb = options_of(next[0].body, 16);
  ASSERT_FALSE(shb.empty());
  EXPECT_EQ(text(shb[0].second), "tavod capture, file 2 of 2; 100 records lost before this file");
}

TEST_F(DiagCapture, AFolderThatIsNotThereCostsOneLineAndTheRecords) {
  const std::string base = dir_ + "/gone/cap";
  tav_diag_capture_setup(base.c_str(), 1u << 20, 2);
  tav_platform_trax_init = 0;
  stderr_capture capture;
  for (int pass = 0; pass < 3; ++pass) {
    tav_diag_rec_event(TAV_DIAG_EV_CLIENT_DELETED, 1, 5, 0);
    tav_diag_rec_event(TAV_DIAG_EV_CLIENT_DELETED, 1, 6, 0);
    tav_diag_capture_pass();
  }
  capture.restore();
  EXPECT_EQ(capture.text(), "E/Diag_Lib: tavod: capture to " + base +
                                "-0.pcapng failed, errno=[2:No such file or directory]\n");
  tav_diag_capture_stats st{};
  tav_diag_capture_get_stats(&st);
  EXPECT_EQ(st.records, 0u);
  EXPECT_EQ(st.lost, 6u);
}

}  // namespace
