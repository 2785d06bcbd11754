// End-to-end fixture with an emulated modem: builds the handset root with the modem's device
// files, and offers the waits and exchanges that the port tests share.
#include "tests/e2e/tavod_modem_fixture.h"
#include "util/tav_util_clock.h"

#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

// Runs the daemon against an emulated modem. SetUp installs a root builder that makes the plain
// root, starts the modem on it and applies modem_answers; TearDown ends the daemon first and the
// modem after it. In between, a test checks what the daemon wrote with expect_frame, plays the
// modem's part with obtain_client_id, and follows progress through the log or a file. The
// exchanges use modem_, which is null until the builder has run.
std::string two_hex_digits(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
  return text;
}

}  // namespace

tavo_emu::bytes tavod_bytes(const std::string &hex) {
  tavo_emu::bytes out;
  if (!tavo_emu::from_hex(hex, &out)) out.clear();
  return out;
}

// For txn 10, "00 TT 22" becomes "00 0A 22".
std::string tavod_with_txn(std::string hex, uint8_t txn) {
  const std::string digits = two_hex_digits(txn);
  for (size_t at = hex.find("TT"); at != std::string::npos; at = hex.find("TT", at + 2)) {
    hex.replace(at, 2, digits);
  }
  return hex;
}

int tavod_count_in(const std::string &text, const std::string &needle) {
  // An empty needle matches at once and the search position would never advance, so the loop below
  // would not end.
  if (needle.empty()) return 0;
  int n = 0;
  // Matches do not overlap: "aa" is counted twice in "aaaa".
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

bool tavod_wait_file_count(const std::string &path, const std::string &needle, int min_count,
                           int timeout_ms) {
  const long long deadline = tav_util_now_ms() + timeout_ms;
  const int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino >= 0) inotify_add_watch(ino, path.c_str(), IN_MODIFY);
  bool found = false;
  for (;;) {
    if (tavod_count_in(tavo_emu::read_file(path), needle) >= min_count) {
      found = true;
      break;
    }
    const long long left = deadline - tav_util_now_ms();
    if (left <= 0) break;
    // inotify wakes us when the file grows; the cap covers a file that did not exist yet.
    const int wait_ms = static_cast<int>(left < 100 ? left : 100);
    tavod_wait_for_change(ino, wait_ms);
  }
  if (ino >= 0) ::close(ino);
  return found;
}

void tavod_modem_fixture::SetUp() {
  tavod_fixture::SetUp();
  root_config.exclusion_list = "";
  root_builder = [this](const std::string &root, const tavod_root_config &config) {
    if (!tavod_build_plain_root(root, config)) return false;
    tavo_emu::root_layout layout;
    layout.dir = root;
    for (int port : modem_ports) layout.ports.push_back(tavo_emu::port_layout{port, ""});
    layout.props = config.properties;
    if (config.write_exclusion_list) layout.exclusion = config.exclusion_list;
    std::string err;
    modem_ = tavo_emu::modem::start(layout, &err);
    if (modem_ == nullptr) {
      ADD_FAILURE() << "the emulated modem did not start: " << err;
      return false;
    }
    for (int port = 0; port < tavo_emu::PORT_COUNT; ++port) {
      modem_->set_auto_answers(port, modem_answers);
    }
    return true;
  };
}

void tavod_modem_fixture::TearDown() {
  // The daemon goes first, while its device files still answer; the base class stops it, and
  // its removal of the root stops at the mount. Then the modem unmounts and the rest goes.
  tavod_fixture::TearDown();
  if (modem_ != nullptr) modem_->stop();
  modem_.reset();
  // After a failed test the root stays on disk. The error_code overload keeps a failed removal
  // from throwing.
  if (!HasFailure() && !root().empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root(), ec);
  }
}

::testing::AssertionResult tavod_modem_fixture::expect_frame(int port, const std::string &hex) {
  const std::optional<tavo_emu::bytes> frame =
      modem_->next_frame(port, std::chrono::milliseconds(TAVOD_WAIT_MS));
  // Both sides go through to_hex, so blanks in hex do not matter and a mismatch prints in one
  // form. Unreadable hex becomes an empty expectation.
  const std::string want = tavo_emu::to_hex(tavod_bytes(hex));
  if (!frame) {
    return ::testing::AssertionFailure() << "no frame on port " << port << ", expected " << want;
  }
  const std::string got = tavo_emu::to_hex(*frame);
  if (got != want) {
    return ::testing::AssertionFailure()
           << "frame on port " << port << "\n  got      " << got << "\n  expected " << want;
  }
  return ::testing::AssertionSuccess();
}

bool tavod_modem_fixture::wait_rx(int port, int size, int min_count) {
  // The closing newline ends the port number: without it, conn_id=1 would also match conn_id=12.
  return wait_for_log("tav_tavo: TX/RX - RX " + std::to_string(size) +
                          " bytes on conn_id=" + std::to_string(port) + "\n",
                      TAVOD_WAIT_MS, min_count);
}

::testing::AssertionResult tavod_modem_fixture::send_request(tavo_client *c, uint32_t msg_id,
                                                             uint32_t conn_id, uint32_t clnt_txn,
                                                             const std::vector<uint8_t> &body) {
  const tavo_msg_hdr hdr =
      tavo_client_make_hdr(msg_id, static_cast<uint32_t>(c->id()), clnt_txn, conn_id);
  if (c->send_msg(hdr, body) != 0) {
    return ::testing::AssertionFailure() << "could not send request " << msg_id;
  }
  return ::testing::AssertionSuccess();
}

int tavod_modem_fixture::get_id(tavo_client *c, uint32_t port, uint8_t service, uint32_t clnt_txn) {
  if (!send_request(c, TAVO_MSG_GET_CLIENT_ID, port, clnt_txn, tavo_cmd_get_client_id(service)))
    return -1;
  tavo_client_frame reply;
  if (c->recv_frame(&reply, TAVOD_WAIT_MS) != 0 || reply.hdr.msg_id != TAVO_MSG_GET_CLIENT_ID ||
      reply.hdr.clnt_txn != clnt_txn || reply.hdr.result_code != 0)
    return -1;
  tavo_client_id_reply granted{};
  if (tavo_reply_client_id(reply.body, &granted) != 0 || granted.service_id != service) return -1;
  return granted.client_id;
}

::testing::AssertionResult tavod_modem_fixture::obtain_client_id(tavo_client *c, uint32_t conn_id,
                                                                 uint8_t service, uint8_t client_id,
                                                                 uint8_t expected_txn,
                                                                 uint32_t clnt_txn) {
  const int port = static_cast<int>(conn_id);
  if (modem_->control().auto_answers(port)) {
    return ::testing::AssertionFailure() << "the modem answers by itself on port " << port;
  }
  ::testing::AssertionResult sent =
      send_request(c, TAVO_MSG_GET_CLIENT_ID, conn_id, clnt_txn, tavo_cmd_get_client_id(service));
  if (!sent) return sent;
  ::testing::AssertionResult request = expect_frame(
      port,
      tavod_with_txn("01 0F 00 00 00 00 00 TT 22 00 04 00 01 01 00 " + two_hex_digits(service),
                     expected_txn));
  if (!request) return request;

  tavo_emu::bytes items = tavo_emu::make_result_tlv(0, 0);
  const tavo_emu::bytes id_item = tavo_emu::make_tlv(1, {service, client_id});
  items.insert(items.end(), id_item.begin(), id_item.end());
  if (!modem_->push(port, tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_RESPONSE, expected_txn,
                                                   tavo_emu::CTL_GET_CLIENT_ID, items))) {
    return ::testing::AssertionFailure() << "could not answer on port " << conn_id;
  }
  return tavod_expect_grant(c, conn_id, clnt_txn, service, client_id);
}

::testing::AssertionResult tavod_expect_grant(tavo_client *c, uint32_t conn_id, uint32_t clnt_txn,
                                              uint8_t service, uint8_t client_id) {
  tavo_client_frame reply;
  ::testing::AssertionResult replied =
      tavod_expect_reply(c, TAVO_MSG_GET_CLIENT_ID, clnt_txn, 0, &reply);
  if (!replied) return replied;
  tavo_client_id_reply granted{};
  if (tavo_reply_client_id(reply.body, &granted) != 0 || granted.client_id != client_id ||
      granted.service_id != service || reply.hdr.conn_id != conn_id) {
    return ::testing::AssertionFailure()
           << "reply grants client " << int(granted.client_id) << " of service "
           << granted.service_id << " on port " << reply.hdr.conn_id;
  }
  return ::testing::AssertionSuccess();
}

// Needs a running modem, since modem_ supplies both paths. An old link is removed first because
// symlink fails on an existing name; unlink's result is ignored, as there may be no old link.
bool tavod_modem_fixture::add_device(int port, const std::string &baseband) {
  const std::string link = modem_->path(tavo_emu::plan_port_path(port, baseband));
  ::unlink(link.c_str());
  return ::symlink(modem_->device_file(port).c_str(), link.c_str()) == 0;
}
