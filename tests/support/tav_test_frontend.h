// The front end that the core's tests give the core in place of the daemon's: it keeps, in
// order, every message the core sends and the client it goes to, answers the core's look-ups
// of a client's credentials from what the test told it, and keeps the id refusals the core
// counts. Any thread may send; the record is kept under its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include "proto/tav_proto_msg.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "tests/support/tav_test_core.h"
#include "tests/support/tav_test_support.h"

// One message the core sent: the client it went to and its bytes, the 32-byte client header
// first, as the core built them in place.
struct tav_test_sent {
  int32_t to;
  std::vector<uint8_t> msg;

  tavo_msg_hdr hdr() const {
    tavo_msg_hdr h{};
    if (msg.size() >= static_cast<size_t>(TAVO_MSG_HDR_SIZE)) tavo_msg_hdr_read(msg.data(), &h);
    return h;
  }
  // What follows the client header: the reply block, the indication block or the frame.
  std::vector<uint8_t> payload() const {
    if (msg.size() < static_cast<size_t>(TAVO_MSG_HDR_SIZE)) return {};
    return std::vector<uint8_t>(msg.begin() + TAVO_MSG_HDR_SIZE, msg.end());
  }
};

// What a test usually asks of a message: to whom, which message, its result and its port.
struct tav_test_reply {
  int32_t to;
  uint32_t msg_id;
  int32_t result;
  uint32_t conn_id;

  bool operator==(const tav_test_reply &o) const {
    return to == o.to && msg_id == o.msg_id && result == o.result && conn_id == o.conn_id;
  }
};
inline std::ostream &operator<<(std::ostream &os, const tav_test_reply &r) {
  return os << "{to " << std::hex << r.to << std::dec << ", msg " << r.msg_id << ", result "
            << r.result << ", conn " << static_cast<int32_t>(r.conn_id) << "}";
}

// One refusal of an id that the core counted at the front end.
struct tav_test_refusal {
  tav_tavo_client_owner owner;
  bool uid_share;
};

class tav_test_frontend {
 public:
  // The operations to give tav_tavo_pwr_up_init or tav_tavo_set_frontend.
  static const tav_tavo_frontend_ops *ops() {
    static const tav_tavo_frontend_ops kOps = {send, owner, refusal};
    return &kOps;
  }
  // Makes the recorder the core's front end, with nothing recorded.
  static void install() {
    clear();
    tav_tavo_set_frontend(ops());
  }
  // Forgets the messages, the credentials, the look-ups, the refusals and the hook.
  static void clear() {
    std::lock_guard<std::mutex> lock(st().mutex);
    st().sent.clear();
    st().owners.clear();
    st().lookups.clear();
    st().refusals.clear();
    st().hook = nullptr;
  }

  // Every message sent so far, in order.
  static std::vector<tav_test_sent> sent() {
    std::lock_guard<std::mutex> lock(st().mutex);
    return st().sent;
  }
  // The messages that client id got, in order.
  static std::vector<tav_test_sent> sent_to(int32_t id) {
    std::vector<tav_test_sent> out;
    for (tav_test_sent &m : sent())
      if (m.to == id) out.push_back(std::move(m));
    return out;
  }
  // The message ids that client id got, in order.
  static std::vector<uint32_t> msg_ids_to(int32_t id) {
    std::vector<uint32_t> out;
    for (const tav_test_sent &m : sent_to(id)) out.push_back(m.hdr().msg_id);
    return out;
  }
  // Every message as who, which, result and port, in order.
  static std::vector<tav_test_reply> replies() {
    std::vector<tav_test_reply> out;
    for (const tav_test_sent &m : sent()) {
      const tavo_msg_hdr h = m.hdr();
      out.push_back({m.to, h.msg_id, h.result_code, h.conn_id});
    }
    return out;
  }

  // What the look-up of id answers from now on; ids not set are not connected.
  static void set_owner(int32_t id, const tav_tavo_client_owner &o) {
    std::lock_guard<std::mutex> lock(st().mutex);
    st().owners[id] = o;
  }
  // The ids whose credentials the core looked up, in order.
  static std::vector<int32_t> lookups() {
    std::lock_guard<std::mutex> lock(st().mutex);
    return st().lookups;
  }
  // The refusals the core counted, in order. Each is to be logged (the front end's answer).
  static std::vector<tav_test_refusal> refusals() {
    std::lock_guard<std::mutex> lock(st().mutex);
    return st().refusals;
  }

  // Runs at each send on the sending thread, before the message is recorded and with
  // nothing of the recorder held, so that it may wait for what another thread does.
  static void on_send(std::function<void(const tav_test_sent &)> hook) {
    std::lock_guard<std::mutex> lock(st().mutex);
    st().hook = std::move(hook);
  }

 private:
  struct state {
    std::mutex mutex;
    std::vector<tav_test_sent> sent;
    std::map<int32_t, tav_tavo_client_owner> owners;
    std::vector<int32_t> lookups;
    std::vector<tav_test_refusal> refusals;
    std::function<void(const tav_test_sent &)> hook;
  };
  static state &st() {
    static state s;
    return s;
  }

  // As the daemon's front end does, writes the socket header into the 8 bytes before msg,
  // which the core leaves free for it.
  static int send(int32_t tavo_client_id, uint8_t *msg, int len) {
    tavo_sock_hdr_write(msg - TAVO_SOCK_HDR_SIZE, {len + TAVO_SOCK_HDR_SIZE, tavo_client_id});
    tav_test_sent m{tavo_client_id, std::vector<uint8_t>(msg, msg + len)};
    std::function<void(const tav_test_sent &)> hook;
    {
      std::lock_guard<std::mutex> lock(st().mutex);
      hook = st().hook;
    }
    if (hook) hook(m);
    std::lock_guard<std::mutex> lock(st().mutex);
    st().sent.push_back(std::move(m));
    return 0;
  }
  static bool owner(int32_t tavo_client_id, tav_tavo_client_owner *out) {
    std::lock_guard<std::mutex> lock(st().mutex);
    st().lookups.push_back(tavo_client_id);
    const auto it = st().owners.find(tavo_client_id);
    if (it == st().owners.end()) return false;
    *out = it->second;
    return true;
  }
  static bool refusal(const tav_tavo_client_owner &o, bool uid_share) {
    std::lock_guard<std::mutex> lock(st().mutex);
    st().refusals.push_back({o, uid_share});
    return true;
  }
};

// The core started for a suite with the recorder as its front end, under a temporary root
// where its record of granted ids goes (and the wake-lock files of the machine out of reach).
// The result is the port layer's, which starts once a process: a second start in one test
// process answers -1 and leaves what the suites use as the first did.
inline void tav_test_start_core() {
  tav_test_root root;
  stderr_capture quiet;
  (void)tav_tavo_pwr_up_init(tav_test_frontend::ops());
}

// Before each test: the core set back (tav_test_reset_core), every port's status word clear,
// and nothing recorded.
inline void tav_test_fresh_core() {
  stderr_capture quiet;
  tav_test_reset_core();
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id)
    tav_tavo_conn_clear_flags(conn_id, ~0u);
  tav_test_frontend::clear();
}
