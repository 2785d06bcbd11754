// The flight recorder end to end: a known session against the emulated modem (register, get
// a client id, an echoed service message, a version request, a malformed frame from the
// client and one from the modem, a modem reset), then SIGUSR2, and the dump decoded by tshark
// with the project's dissector: every frame is there in order with its fields, the malformed
// ones are marked, and service payloads are in the file only while the hex dump is on.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"

namespace {

// The service message's payload: a pattern that no header of the session holds.
const tavo_emu::bytes kSecret = {0x5A, 0xA5, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0};

// The fields that tshark prints for each record, in this order, tab-separated.
const char *const kFields[] = {
    "tavod.kind",          "tavod.dir",           "tavod.conn_id",
    "tavod.event",         "tavod.msg.msg_id",    "tavod.msg.clnt_txn",
    "tavod.ctl.msg_id",    "tavod.ctl.ctl_flags", "tavod.tavo.service_type",
    "tavod.payload_len",   "tavod.drop",          "tavod.malformed.why",
    "tavod.payload",       "tavod.pid",           "tavod.msg.tavo_client_id",
    "tavod.flags",         "tavod.wire_len",      "tavod.rec_client_id",
    "tavod.timed_out_txn",
};
enum field {
  F_KIND,
  F_DIR,
  F_CONN,
  F_EVENT,
  F_MSG_ID,
  F_TXN,
  F_CTL,
  F_CTL_FLAGS,
  F_SERVICE,
  F_PAYLOAD_LEN,
  F_DROP,
  F_MALFORMED,
  F_PAYLOAD,
  F_PID,
  F_CLIENT,
  F_FLAGS,
  F_WIRE_LEN,
  F_REC_CLIENT,
  F_TIMED_OUT_TXN,
  F_COUNT
};
static_assert(sizeof kFields / sizeof kFields[0] == F_COUNT, "one name per field");

using row = std::vector<std::string>;

// One expected record: the fields it must have (a field not named may hold anything).
struct expected {
  const char *what;
  std::vector<std::pair<field, std::string>> fields;
};

bool matches(const row &r, const expected &e) {
  for (const auto &f : e.fields) {
    if (r[f.first] != f.second) return false;
  }
  return true;
}

std::string describe(const row &r) {
  std::string s;
  for (int i = 0; i < F_COUNT; ++i) {
    if (r[static_cast<size_t>(i)].empty()) continue;
    s += std::string(kFields[i]) + "=" + r[static_cast<size_t>(i)] + " ";
  }
  return s;
}

// Runs tavo-client with args; its standard output and exit status.
std::string run_client(const std::string &args, int *status) {
  const std::string cmd = std::string(TAVO_CLIENT_BINARY) + " " + args + " 2>/dev/null";
  FILE *p = ::popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class tavod_recorder : public tavod_rx_fixture {
 protected:
  void SetUp() override {
    tavod_rx_fixture::SetUp();
    modem_ports = {0};
  }

  // The dump directory as the device's start-up makes it.
  bool make_dump_dir() {
    for (const char *d : {"/data", "/data/vendor", "/data/vendor/tavod"}) {
      if (::mkdir(root_path(d).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
  }

  // Takes dump seq and returns the dump file's path under the root, from the dump's line.
  ::testing::AssertionResult take_dump(int seq, std::string *path) {
    std::vector<std::string> lines;
    ::testing::AssertionResult dumped = state_dump(seq, &lines);
    if (!dumped) return dumped;
    const std::string key = "tavod state recorder file=";
    for (const std::string &l : lines) {
      if (l.rfind(key, 0) != 0) continue;
      const std::string file = l.substr(key.size(), l.find(' ', key.size()) - key.size());
      *path = file == "none" ? "" : root_path(file);
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no recorder line in dump " << seq;
  }

  // The records of the file as tshark decodes them with the dissector.
  ::testing::AssertionResult decode(const std::string &path, std::vector<row> *rows) {
    // HOME names the test's root, so that no plugin of the user's is loaded beside ours.
    std::string cmd = "HOME='" + root() + "' " + std::string(TAVOD_TSHARK) +
                      " -X lua_script:" + TAVOD_DISSECTOR + " -r '" + path +
                      "' -T fields -E separator=/t -E occurrence=f";
    for (const char *f : kFields) cmd += std::string(" -e ") + f;
    const std::string err_path = root() + "/tshark.stderr";
    cmd += " 2>'" + err_path + "'";
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return ::testing::AssertionFailure() << "cannot run " << cmd;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    const std::string err = read_file(err_path);
    if (status != 0) return ::testing::AssertionFailure() << "tshark failed: " << err;
    // Any Lua error of the dissector would show here.
    if (err.find("Lua") != std::string::npos || err.find("rror") != std::string::npos)
      return ::testing::AssertionFailure() << "tshark said: " << err;
    std::istringstream lines(out);
    std::string line;
    rows->clear();
    while (std::getline(lines, line)) {
      row r;
      std::string cell;
      std::istringstream cells(line);
      while (std::getline(cells, cell, '\t')) r.push_back(cell);
      r.resize(F_COUNT);
      rows->push_back(r);
    }
    return ::testing::AssertionSuccess();
  }

  // Runs the known session on client c.
  void run_session(tavo_client *c) {
    ASSERT_TRUE(connect_registered(c));
    ASSERT_TRUE(send_request(c, TAVO_MSG_GET_CLIENT_ID, 0, 2, tavo_cmd_get_client_id(3)));
    tavo_client_frame grant;
    ASSERT_TRUE(tavod_expect_reply(c, TAVO_MSG_GET_CLIENT_ID, 2, 0, &grant));
    tavo_client_id_reply id{};
    ASSERT_EQ(tavo_reply_client_id(grant.body, &id), 0);

    modem().set_echo(3, true);
    const tavo_msg_hdr service =
        tavo_client_make_hdr(TAVO_MSG_SERVICE, c->id(), 3, 0, 3, id.client_id);
    ASSERT_EQ(c->send_msg(service, kSecret), 0);
    ASSERT_TRUE(expect_routed(c, 0, 3, id.client_id, 0, kSecret));

    ASSERT_TRUE(send_request(c, TAVO_MSG_GET_VERSION_INFO, 0, 4, tavo_cmd_empty()));
    ASSERT_TRUE(tavod_expect_reply(c, TAVO_MSG_GET_VERSION_INFO, 4, 0));

    // A message shorter than its client header.
    const uint8_t short_msg[12] = {12, 0, 0, 0, static_cast<uint8_t>(c->id()), 0, 0, 0, 1, 2, 3, 4};
    ASSERT_EQ(c->send_raw(short_msg, sizeof short_msg), 0);
    ASSERT_TRUE(wait_for_log("tav_tavo_tx_msg: Bad input message size = 4\n"));
    // A read from the modem that is no frame.
    ASSERT_TRUE(modem().push_garbage(0, {0x02, 0x05, 0x00, 0x00, 0x03, 0x01}));
    ASSERT_TRUE(wait_for_log("tav_tavo: Received invalid I/F byte = 2\n"));

    ASSERT_TRUE(modem().start_reset(0));
    ASSERT_TRUE(expect_sys_ind(c, TAVO_SYS_IND_MODEM_RESET));
    ASSERT_TRUE(modem().clear_reset(0));
    ASSERT_TRUE(modem().push(0, tavod_rx_indication(tavo_emu::CTL_SYNC)));
    ASSERT_TRUE(expect_sys_ind(c, TAVO_SYS_IND_MODEM_OUT_OF_RESET));
  }
};

// Fields of the session's records, in the order they must appear.
std::vector<expected> session_records(const std::string &pid) {
  const std::string in = "1", out = "2", client = "1", port = "2", event = "3";
  return {
      {"client accepted", {{F_KIND, event}, {F_EVENT, "3"}, {F_PID, pid}}},
      {"register", {{F_KIND, client}, {F_DIR, in}, {F_MSG_ID, "4"}, {F_TXN, "0"}, {F_PID, pid}}},
      {"register reply", {{F_KIND, client}, {F_DIR, out}, {F_MSG_ID, "4"}, {F_TXN, "0"}}},
      {"get id", {{F_KIND, client}, {F_DIR, in}, {F_MSG_ID, "1"}, {F_TXN, "2"}}},
      {"get id to the modem",
       {{F_KIND, port}, {F_DIR, out}, {F_CONN, "0"}, {F_CTL, "0x0022"}, {F_CTL_FLAGS, "0"}}},
      {"grant from the modem",
       {{F_KIND, port}, {F_DIR, in}, {F_CONN, "0"}, {F_CTL, "0x0022"}, {F_CTL_FLAGS, "1"}}},
      {"get id reply", {{F_KIND, client}, {F_DIR, out}, {F_MSG_ID, "1"}, {F_TXN, "2"}}},
      {"service message",
       {{F_KIND, client}, {F_DIR, in}, {F_MSG_ID, "0"}, {F_TXN, "3"}, {F_PAYLOAD_LEN, "8"}}},
      {"service frame to the modem",
       {{F_KIND, port}, {F_DIR, out}, {F_SERVICE, "3"}, {F_PAYLOAD_LEN, "8"}}},
      {"echo from the modem",
       {{F_KIND, port}, {F_DIR, in}, {F_SERVICE, "3"}, {F_PAYLOAD_LEN, "8"}}},
      {"routed echo", {{F_KIND, client}, {F_DIR, out}, {F_MSG_ID, "0"}, {F_PAYLOAD_LEN, "8"}}},
      {"version request", {{F_KIND, client}, {F_DIR, in}, {F_MSG_ID, "10"}, {F_TXN, "4"}}},
      {"version to the modem", {{F_KIND, port}, {F_DIR, out}, {F_CTL, "0x0021"}}},
      {"version from the modem", {{F_KIND, port}, {F_DIR, in}, {F_CTL, "0x0021"}}},
      {"version reply", {{F_KIND, client}, {F_DIR, out}, {F_MSG_ID, "10"}, {F_TXN, "4"}}},
      {"short client message",
       {{F_KIND, client},
        {F_DIR, in},
        {F_MALFORMED, "message shorter than the client message header"}}},
      {"no frame from the modem",
       {{F_KIND, port}, {F_DIR, in}, {F_MALFORMED, "if_type is not 0x01"}}},
      {"its drop", {{F_KIND, event}, {F_EVENT, "6"}, {F_CONN, "0"}, {F_DROP, "1"}}},
      {"reset detected", {{F_KIND, event}, {F_EVENT, "1"}, {F_CONN, "0"}}},
      {"indication 14", {{F_KIND, client}, {F_DIR, out}, {F_MSG_ID, "14"}}},
      {"SYNC from the modem", {{F_KIND, port}, {F_DIR, in}, {F_CTL, "0x0027"}, {F_CTL_FLAGS, "2"}}},
      {"SYNC request", {{F_KIND, port}, {F_DIR, out}, {F_CTL, "0x0027"}, {F_CTL_FLAGS, "0"}}},
      {"out of reset", {{F_KIND, event}, {F_EVENT, "2"}}},
      {"indication 15", {{F_KIND, client}, {F_DIR, out}, {F_MSG_ID, "15"}}},
  };
}

struct payload_case {
  const char *name;
  bool hexdump;
};

class tavod_recorder_session : public tavod_recorder,
                               public ::testing::WithParamInterface<payload_case> {};

TEST_P(tavod_recorder_session, dump_decodes_to_the_session_in_order) {
  if (GetParam().hexdump) root_config.properties.emplace_back("persist.vendor.tavod.hexdump", "1");
  ASSERT_TRUE(start_ports());
  ASSERT_TRUE(make_dump_dir());
  tavo_client c;
  ASSERT_NO_FATAL_FAILURE(run_session(&c));
  std::string path;
  ASSERT_TRUE(take_dump(1, &path));
  ASSERT_FALSE(path.empty());

  std::vector<row> rows;
  ASSERT_TRUE(decode(path, &rows));
  const std::vector<expected> want = session_records(std::to_string(::getpid()));
  size_t next = 0;
  for (const row &r : rows) {
    if (next < want.size() && matches(r, want[next])) ++next;
  }
  if (next < want.size()) {
    std::string seen;
    for (const row &r : rows) seen += describe(r) + "\n";
    FAIL() << "record \"" << want[next].what << "\" not found in order; tshark shows:\n" << seen;
  }
  // Nothing but the two frames sent so is malformed.
  int malformed = 0;
  for (const row &r : rows) malformed += r[F_MALFORMED].empty() ? 0 : 1;
  EXPECT_EQ(malformed, 2);

  // The service payload went four times (client, port, port, client): in the file only
  // with the hex dump on.
  const std::string file = read_file(path);
  const std::string secret(kSecret.begin(), kSecret.end());
  int in_file = 0;
  for (size_t at = file.find(secret); at != std::string::npos; at = file.find(secret, at + 1))
    ++in_file;
  int decoded = 0;
  for (const row &r : rows) decoded += r[F_PAYLOAD] == "5aa5c33c96690ff0" ? 1 : 0;
  EXPECT_EQ(in_file, GetParam().hexdump ? 4 : 0);
  EXPECT_EQ(decoded, GetParam().hexdump ? 4 : 0);
}

const payload_case kPayloadCases[] = {{"hexdump_off", false}, {"hexdump_on", true}};

INSTANTIATE_TEST_SUITE_P(payloads, tavod_recorder_session, ::testing::ValuesIn(kPayloadCases),
                         [](const ::testing::TestParamInfo<payload_case> &param_info) {
                           return std::string(param_info.param.name);
                         });

// A directory the daemon cannot write to costs one line: the dump goes on, the daemon
// serves, and the next dump into a directory that is there is written.
TEST_F(tavod_recorder, unwritable_dump_directory_costs_one_line) {
  ASSERT_TRUE(start_ports());
  tavo_client c;
  ASSERT_TRUE(connect_registered(&c));
  std::string path = "unset";
  ASSERT_TRUE(take_dump(1, &path));
  EXPECT_EQ(path, "");
  EXPECT_EQ(count_log("tavod: flight recorder dump to /data/vendor/tavod/tavod-1.pcapng failed, "
                      "errno=[2:No such file or directory]\n"),
            1);
  ASSERT_TRUE(version_request(&c, 5, 2));
  ASSERT_TRUE(make_dump_dir());
  ASSERT_TRUE(take_dump(2, &path));
  EXPECT_EQ(path, root_path("/data/vendor/tavod/tavod-2.pcapng"));
  EXPECT_EQ(count_log("tavod: flight recorder dump to"), 1);
  std::vector<row> rows;
  ASSERT_TRUE(decode(path, &rows));
  EXPECT_FALSE(rows.empty());
}

// Only the last few dumps are kept, each under its own sequence number, and tavo-client's
// capture command tells where the last one went.
TEST_F(tavod_recorder, keeps_the_last_dumps_and_capture_names_the_last) {
  ASSERT_TRUE(start_ports());
  ASSERT_TRUE(make_dump_dir());
  int status = 0;
  EXPECT_EQ(run_client("--root '" + root() + "' capture", &status), "");
  EXPECT_EQ(status, 1);
  std::string path;
  for (int seq = 1; seq <= 6; ++seq) ASSERT_TRUE(take_dump(seq, &path));
  struct stat st;
  for (int seq = 1; seq <= 6; ++seq) {
    const std::string f = root_path("/data/vendor/tavod/tavod-" + std::to_string(seq) + ".pcapng");
    EXPECT_EQ(::stat(f.c_str(), &st) == 0, seq > 2) << f;
    EXPECT_NE(::stat((f + ".new").c_str(), &st), 0) << f;
  }
  const std::string said = run_client("--root '" + root() + "' capture", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(said.rfind("capture file=/data/vendor/tavod/tavod-6.pcapng records=", 0), 0u) << said;
  EXPECT_NE(said.find(" payloads=0 host_file=" + path + "\n"), std::string::npos) << said;
}

// The proxy's socket is a stream: a frame that the proxy sends in two pieces is one frame
// cut by a read, shown as a frame that goes on and its rest, neither of them malformed, and
// with the hex dump off none of its payload is in the file.
TEST_F(tavod_recorder, proxy_frame_in_two_reads_is_a_partial_frame_and_its_rest) {
  modem_ports = {0, 18, 47};
  root_config.properties.emplace_back("ro.baseband", "svlte2a");
  modem_answers = false;
  ASSERT_TRUE(start_ports());
  ASSERT_TRUE(make_dump_dir());
  ASSERT_TRUE(modem().wait_open(47, std::chrono::milliseconds(TAVOD_WAIT_MS)));
  const tavo_emu::bytes frame = tavo_emu::make_frame(1, 4, kSecret);
  const tavo_emu::bytes first(frame.begin(), frame.begin() + 10);
  const tavo_emu::bytes rest(frame.begin() + 10, frame.end());
  ASSERT_TRUE(modem().push(47, first));
  ASSERT_TRUE(wait_rx(47, static_cast<int>(first.size())));
  ASSERT_TRUE(modem().push(47, rest));
  ASSERT_TRUE(wait_rx(47, static_cast<int>(rest.size())));
  std::string path;
  ASSERT_TRUE(take_dump(1, &path));
  std::vector<row> rows;
  ASSERT_TRUE(decode(path, &rows));
  std::vector<row> reads;
  for (const row &r : rows) {
    if (r[F_KIND] == "2" && r[F_DIR] == "1" && r[F_CONN] == "47") reads.push_back(r);
  }
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0][F_WIRE_LEN], "10");
  EXPECT_EQ(reads[0][F_FLAGS], "0x05");  // partial, headers only
  EXPECT_EQ(reads[0][F_SERVICE], "1");
  EXPECT_EQ(reads[1][F_WIRE_LEN], std::to_string(rest.size()));
  EXPECT_EQ(reads[1][F_FLAGS], "0x03");  // the rest, nothing of it kept
  for (const row &r : reads) EXPECT_EQ(r[F_MALFORMED], "") << describe(r);
  const std::string file = read_file(path);
  EXPECT_EQ(file.find(std::string(kSecret.begin(), kSecret.begin() + 4)), std::string::npos);
  EXPECT_EQ(file.find(std::string(kSecret.begin() + 4, kSecret.end())), std::string::npos);
}

// The capture on request (TAVOD_CAPTURE on a host build): the same records go to the first
// file of the ring while the daemon serves, without a signal, and the state dump shows it.
TEST_F(tavod_recorder, capture_writes_the_session_to_its_files) {
  const std::string base = root() + "/cap";
  daemon_env.push_back("TAVOD_CAPTURE=" + base);
  ASSERT_TRUE(start_ports());
  ASSERT_TRUE(wait_for_log("tavod: capture to " + base + "-0.pcapng, 4 files of 1048576 bytes\n"));
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, root().c_str(), IN_CREATE | IN_MODIFY), 0);
  tavo_client c;
  ASSERT_TRUE(connect_registered(&c));
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_CLIENT_ID, 0, 2, tavo_cmd_get_client_id(3)));
  ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_CLIENT_ID, 2, 0));

  // The capture's thread writes within its period; the test waits for the reply's record.
  const std::vector<expected> want = {
      {"register", {{F_KIND, "1"}, {F_DIR, "1"}, {F_MSG_ID, "4"}}},
      {"get id to the modem", {{F_KIND, "2"}, {F_DIR, "2"}, {F_CTL, "0x0022"}}},
      {"get id reply", {{F_KIND, "1"}, {F_DIR, "2"}, {F_MSG_ID, "1"}, {F_TXN, "2"}}},
  };
  size_t next = 0;
  std::vector<row> rows;
  const long long deadline = tav_util_now_ms() + TAVOD_WAIT_MS;
  while (next < want.size() && tav_util_now_ms() < deadline) {
    tavod_wait_for_change(watch, 200);
    rows.clear();
    struct stat st;
    if (::stat((base + "-0.pcapng").c_str(), &st) != 0) continue;
    ASSERT_TRUE(decode(base + "-0.pcapng", &rows));
    next = 0;
    for (const row &r : rows) {
      if (next < want.size() && matches(r, want[next])) ++next;
    }
  }
  ::close(watch);
  EXPECT_EQ(next, want.size()) << "missing: " << (next < want.size() ? want[next].what : "");

  std::vector<std::string> lines;
  ASSERT_TRUE(state_dump(1, &lines));
  std::string capture;
  for (const std::string &l : lines) {
    if (l.rfind("tavod state capture ", 0) == 0) capture = l;
  }
  EXPECT_EQ(capture.rfind("tavod state capture file=" + base +
                              "-0.pcapng files=4 "
                              "file_bytes=1048576 records=",
                          0),
            0u)
      << capture;
  EXPECT_NE(capture.find(" lost=0 opened=1"), std::string::npos) << capture;
}

// Frames the daemon drops from a client (too long, or naming another connection's id) and a
// control request the modem leaves unanswered are the daemon's events, each before what
// follows it, with its reason, the connection and the transaction.
TEST_F(tavod_recorder, dropped_client_frames_and_a_timed_out_request_are_events) {
  modem_answers = false;
  daemon_env.push_back("TAVOD_CTL_TXN_TIMEOUT_MS=300");
  ASSERT_TRUE(start_ports());
  ASSERT_TRUE(make_dump_dir());
  tavo_client c;
  ASSERT_TRUE(connect_registered(&c));
  const uint32_t me = static_cast<uint32_t>(c.id());

  std::vector<uint8_t> too_long(TAVO_MAX_CLIENT_FRAME + 1, 0);
  const tavo_sock_hdr too_long_hdr{TAVO_MAX_CLIENT_FRAME + 1, c.id()};
  tavo_sock_hdr_write(too_long.data(), too_long_hdr);
  ASSERT_EQ(c.send_raw(too_long.data(), too_long.size()), 0);
  const tavo_cmd_data body = tavo_cmd_register(c.id(), 0);
  ASSERT_EQ(c.send_msg_as(999, tavo_client_make_hdr(TAVO_MSG_REGISTER_CLIENT, me, 5, 0),
                          body.data(), body.size()),
            0);
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 0, 6, tavo_cmd_empty()));
  ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 6, -1));

  std::string path;
  ASSERT_TRUE(take_dump(1, &path));
  std::vector<row> rows;
  ASSERT_TRUE(decode(path, &rows));
  const std::vector<expected> want = {
      {"too long", {{F_KIND, "3"}, {F_EVENT, "6"}, {F_DROP, "5"}, {F_WIRE_LEN, "5121"}}},
      {"another id", {{F_KIND, "3"}, {F_EVENT, "6"}, {F_DROP, "6"}, {F_REC_CLIENT, "999"}}},
      {"version request", {{F_KIND, "1"}, {F_DIR, "1"}, {F_MSG_ID, "10"}, {F_TXN, "6"}}},
      {"to the modem", {{F_KIND, "2"}, {F_DIR, "2"}, {F_CTL, "0x0021"}}},
      {"timed out", {{F_KIND, "3"}, {F_EVENT, "5"}, {F_CONN, "0"}, {F_TIMED_OUT_TXN, "2"}}},
      {"failure reply", {{F_KIND, "1"}, {F_DIR, "2"}, {F_MSG_ID, "10"}, {F_TXN, "6"}}},
  };
  size_t next = 0;
  for (const row &r : rows) {
    if (next < want.size() && matches(r, want[next])) ++next;
  }
  std::string seen;
  for (const row &r : rows) seen += describe(r) + "\n";
  EXPECT_EQ(next, want.size()) << "missing \"" << (next < want.size() ? want[next].what : "")
                               << "\" in:\n"
                               << seen;
}

}  // namespace
