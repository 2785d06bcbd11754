// The client library of include/tavo/client.h against the real daemon and the emulated modem:
// every request in its synchronous and asynchronous form, replies matched under concurrent
// senders, late answers reported and not delivered, and a daemon that is killed and started
// again under a connection.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tavo/client.h"
#include "tests/e2e/tavod_rx_fixture.h"
#include "util/tav_util_clock.h"

namespace {

// Everything the connection's event callback was given, kept for the test to wait on.
struct event_log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<tavoc_event> events;
  std::vector<std::vector<uint8_t>> payloads;
  // Run inside the callback, before the event is recorded: what a test does from there.
  std::function<void(tavoc_conn *, const tavoc_event *)> also;

  static void record(tavoc_conn *conn, const tavoc_event *ev, void *user) {
    auto *self = static_cast<event_log *>(user);
    if (self->also) self->also(conn, ev);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(*ev);
    self->events.back().data = nullptr;
    self->payloads.emplace_back(ev->data, ev->data + ev->len);
    self->changed.notify_all();
  }
  int count(int kind) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const tavoc_event &e : events) n += e.kind == kind ? 1 : 0;
    return n;
  }
  // The first event of kind, waiting for it (another thread delivers) within the deadline.
  std::optional<tavoc_event> wait_for(int kind, int timeout_ms = TAVOD_WAIT_MS) {
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<tavoc_event> found;
    changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const tavoc_event &e : events) {
        if (e.kind == kind) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// Completions of asynchronous requests, in the order they ran.
struct completions {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<tavoc_reply> replies;

  static void done(tavoc_conn *, const tavoc_reply *reply, void *user) {
    auto *self = static_cast<completions *>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->replies.push_back(*reply);
    self->changed.notify_all();
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return replies.size();
  }
  bool wait_count(size_t n, int timeout_ms = TAVOD_WAIT_MS) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return replies.size() >= n; });
  }
};

bool killed(int wait_status) {
  return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL;
}

struct conn_closer {
  void operator()(tavoc_conn *c) const { tavoc_close(c); }
};
using conn_ptr = std::unique_ptr<tavoc_conn, conn_closer>;

// The caller's own loop: polls the connection's descriptor and dispatches until done() holds
// or the deadline passes.
bool loop_until(tavoc_conn *c, const std::function<bool()> &done, int timeout_ms = TAVOD_WAIT_MS) {
  const long long deadline = tav_util_now_ms() + timeout_ms;
  while (!done()) {
    const long long left = deadline - tav_util_now_ms();
    if (left <= 0) return false;
    pollfd p{tavoc_fd(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
    if (tavoc_dispatch(c) != TAVOC_OK) return false;
  }
  return true;
}

class tavod_client_lib : public tavod_rx_fixture {
 protected:
  event_log events;

  conn_ptr open_conn(bool reconnect = true) {
    tavoc_options o;
    tavoc_options_init(&o);
    o.root = root().c_str();
    bind_path_ = new_client_path();
    o.bind_path = bind_path_.c_str();
    o.reconnect = reconnect ? 1 : 0;
    o.on_event = event_log::record;
    o.user = &events;
    tavoc_conn *c = nullptr;
    const int rc = tavoc_open(TAVOC_LISTENER_RADIO, &o, &c);
    EXPECT_EQ(rc, TAVOC_OK) << tavoc_strerror(rc);
    return conn_ptr(c);
  }

  // The txn_id of the next control message the daemon wrote on port 0.
  std::optional<uint8_t> next_ctl_txn() {
    std::optional<tavo_emu::bytes> f =
        modem().next_frame(0, std::chrono::milliseconds(TAVOD_WAIT_MS));
    if (!f || f->size() < 12) return std::nullopt;
    return (*f)[7];
  }

 private:
  std::string bind_path_;
};

// One request of the table: how it is built and what its decoded reply must hold.
struct request_case {
  const char *name;
  std::function<tavoc_request()> make;
  std::function<void(const tavoc_reply &)> check;
};

TEST_F(tavod_client_lib, every_request_completes_in_both_forms) {
  ASSERT_TRUE(start_ports());
  conn_ptr c = open_conn();
  ASSERT_NE(c, nullptr);
  ASSERT_GE(tavoc_client_id(c.get()), 0);

  const uint16_t values[] = {7, 9};
  const uint8_t raw_version[] = {0x00, 0x05, 0x21, 0x00, 0x00, 0x00};
  std::vector<uint8_t> granted;  // ids obtained and not yet released
  const std::vector<request_case> cases = {
      {"register", [] { return tavoc_req_register(0); }, [](const tavoc_reply &) {}},
      {"get-client-id", [] { return tavoc_req_get_client_id(0, 3); },
       [&](const tavoc_reply &r) {
         EXPECT_EQ(r.service_id, 3u);
         EXPECT_NE(r.client_id, 0);
         granted.push_back(r.client_id);
       }},
      {"set-data-format", [] { return tavoc_req_set_data_format(0, 1, 0x1234); },
       [](const tavoc_reply &r) { EXPECT_EQ(r.link_protocol, 0x1234); }},
      {"reg-pwr-save-mode", [] { return tavoc_req_reg_pwr_save_mode(0, 1); },
       [](const tavoc_reply &) {}},
      {"config-pwr-save", [&] { return tavoc_req_config_pwr_save(0, 2, 1, values, 2); },
       [](const tavoc_reply &) {}},
      {"set-pwr-save-mode", [] { return tavoc_req_set_pwr_save_mode(0, 0x55); },
       [](const tavoc_reply &) {}},
      {"get-pwr-save-mode", [] { return tavoc_req_get_pwr_save_mode(0); },
       [](const tavoc_reply &r) { EXPECT_EQ(r.pwr_save_mode, 0x55u); }},
      {"get-version-info", [] { return tavoc_req_get_version_info(0); },
       [](const tavoc_reply &r) {
         ASSERT_EQ(r.version_count, tavo_emu::CTL_VERSIONS.size());
         for (size_t i = 0; i < tavo_emu::CTL_VERSIONS.size(); ++i) {
           EXPECT_EQ(r.versions[i].service_id, tavo_emu::CTL_VERSIONS[i].service);
           EXPECT_EQ(r.versions[i].major, tavo_emu::CTL_VERSIONS[i].major);
           EXPECT_EQ(r.versions[i].minor, tavo_emu::CTL_VERSIONS[i].minor);
         }
       }},
      {"raw-ctl", [&] { return tavoc_req_raw_ctl(0, raw_version, sizeof raw_version); },
       [](const tavoc_reply &r) {
         EXPECT_EQ(r.raw_header.ctl_flags, 1);
         EXPECT_EQ(r.raw_header.msg_id, 0x21);
         // The daemon puts the low byte of the library's txn into the response.
         EXPECT_EQ(r.raw_header.txn_id, r.clnt_txn & 0xFF);
         EXPECT_EQ(r.raw_len, 6u + r.raw_header.srvc_msg_len);
       }},
      {"release-client-id",
       [&] {
         const uint8_t id = granted.empty() ? 0 : granted.back();
         if (!granted.empty()) granted.pop_back();
         return tavoc_req_release_client_id(0, 3, id);
       },
       [](const tavoc_reply &) {}},
      {"unregister", [] { return tavoc_req_unregister(); }, [](const tavoc_reply &) {}},
  };
  for (const request_case &rc : cases) {
    SCOPED_TRACE(rc.name);
    const tavoc_request req = rc.make();
    tavoc_reply sync_reply;
    tavoc_reply_init(&sync_reply);
    ASSERT_EQ(tavoc_call(c.get(), &req, TAVOD_WAIT_MS, &sync_reply), TAVOC_OK);
    EXPECT_EQ(sync_reply.kind, req.kind);
    rc.check(sync_reply);

    completions done;
    uint32_t txn = 0;
    const tavoc_request again = rc.make();  // release: the other granted id
    ASSERT_EQ(tavoc_call_async(c.get(), &again, TAVOD_WAIT_MS, completions::done, &done, &txn),
              TAVOC_OK);
    EXPECT_NE(txn, sync_reply.clnt_txn);
    ASSERT_TRUE(loop_until(c.get(), [&] { return done.size() == 1; }));
    ASSERT_EQ(done.replies[0].status, TAVOC_OK) << tavoc_strerror(done.replies[0].status);
    EXPECT_EQ(done.replies[0].clnt_txn, txn);
    EXPECT_EQ(done.replies[0].header.clnt_txn, txn);
    rc.check(done.replies[0]);
  }
  EXPECT_EQ(events.count(TAVOC_EVENT_UNMATCHED_REPLY), 0);
}

TEST_F(tavod_client_lib, failures_come_back_as_named_codes) {
  modem_answers = false;
  ASSERT_TRUE(start_ports());
  conn_ptr c = open_conn();
  ASSERT_NE(c, nullptr);

  // The modem refuses: its own error code travels with the failure.
  completions done;
  const tavoc_request first = tavoc_req_get_client_id(0, 3);
  ASSERT_EQ(tavoc_call_async(c.get(), &first, TAVOD_WAIT_MS, completions::done, &done, nullptr),
            TAVOC_OK);
  const std::optional<uint8_t> txn_id = next_ctl_txn();
  ASSERT_TRUE(txn_id);
  ASSERT_TRUE(modem().push(0, tavod_rx_response(*txn_id, 0x22, 1, 48)));
  ASSERT_TRUE(loop_until(c.get(), [&] { return done.size() == 1; }));
  EXPECT_EQ(done.replies[0].status, TAVOC_E_MODEM);
  EXPECT_EQ(done.replies[0].daemon_code, TAVOC_DAEMON_MODEM_FAILURE);
  EXPECT_EQ(done.replies[0].modem_error, 48);

  // An id this client does not own, and a port without a device: the daemon refuses.
  tavoc_reply r;
  tavoc_reply_init(&r);
  const tavoc_request rel = tavoc_req_release_client_id(0, 3, 200);
  EXPECT_EQ(tavoc_call(c.get(), &rel, TAVOD_WAIT_MS, &r), TAVOC_E_REFUSED);
  EXPECT_EQ(r.daemon_code, TAVOC_DAEMON_FAILURE);
  const tavoc_request get = tavoc_req_get_client_id(5, 3);
  EXPECT_EQ(tavoc_call(c.get(), &get, TAVOD_WAIT_MS, &r), TAVOC_E_REFUSED);
  EXPECT_NE(r.daemon_code, 0);

  // Arguments the library turns back before anything is sent.
  const tavoc_request bad_port = tavoc_req_get_client_id(TAVOC_PORT_COUNT, 3);
  EXPECT_EQ(tavoc_call(c.get(), &bad_port, TAVOD_WAIT_MS, nullptr), TAVOC_E_BAD_ARGUMENT);
  const tavoc_request empty_raw = tavoc_req_raw_ctl(0, nullptr, 0);
  EXPECT_EQ(tavoc_call(c.get(), &empty_raw, TAVOD_WAIT_MS, nullptr), TAVOC_E_BAD_ARGUMENT);
  EXPECT_EQ(tavoc_call(c.get(), &get, -2, nullptr), TAVOC_E_BAD_ARGUMENT);
  // A request or reply whose size was never set is not guessed at.
  tavoc_request unsized = get;
  unsized.size = 0;
  EXPECT_EQ(tavoc_call(c.get(), &unsized, TAVOD_WAIT_MS, nullptr), TAVOC_E_BAD_ARGUMENT);
  tavoc_reply unsized_reply;
  std::memset(&unsized_reply, 0, sizeof unsized_reply);
  EXPECT_EQ(tavoc_call(c.get(), &get, TAVOD_WAIT_MS, &unsized_reply), TAVOC_E_BAD_ARGUMENT);

  // A service message for an id it does not own is refused with the message's txn.
  uint32_t txn = 0;
  const uint8_t msg[] = {1, 2, 3};
  ASSERT_EQ(tavoc_send(c.get(), 5, 3, 9, msg, sizeof msg, &txn), TAVOC_OK);
  ASSERT_TRUE(loop_until(c.get(), [&] { return events.count(TAVOC_EVENT_SEND_FAILED) == 1; }));
  const std::optional<tavoc_event> failed = events.wait_for(TAVOC_EVENT_SEND_FAILED, 0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->header.clnt_txn, txn);
  EXPECT_NE(failed->header.result_code, 0);

  EXPECT_STREQ(tavoc_strerror(TAVOC_E_DAEMON_GONE), "daemon gone");
  EXPECT_STREQ(tavoc_strerror(12345), "unknown status");
}

TEST_F(tavod_client_lib, service_messages_and_indications_reach_their_callbacks) {
  ASSERT_TRUE(start_ports());
  conn_ptr c = open_conn();
  ASSERT_NE(c, nullptr);
  const tavoc_request reg = tavoc_req_register(1);
  ASSERT_EQ(tavoc_call(c.get(), &reg, TAVOD_WAIT_MS, nullptr), TAVOC_OK);
  tavoc_reply got;
  tavoc_reply_init(&got);
  const tavoc_request get = tavoc_req_get_client_id(0, 3);
  ASSERT_EQ(tavoc_call(c.get(), &get, TAVOD_WAIT_MS, &got), TAVOC_OK);

  // From the callback: the blocking calls are refused, an asynchronous request goes out.
  int sync_rc = 0, dispatch_rc = 0, async_rc = -100;
  completions from_callback;
  events.also = [&](tavoc_conn *conn, const tavoc_event *ev) {
    if (ev->kind != TAVOC_EVENT_SERVICE_MSG) return;
    const tavoc_request version = tavoc_req_get_version_info(0);
    sync_rc = tavoc_call(conn, &version, TAVOD_WAIT_MS, nullptr);
    dispatch_rc = tavoc_dispatch(conn);
    async_rc =
        tavoc_call_async(conn, &version, TAVOD_WAIT_MS, completions::done, &from_callback, nullptr);
  };
  modem().set_echo(3, true);
  const uint8_t msg[] = {0xAA, 0xBB, 0xCC};
  ASSERT_EQ(tavoc_send(c.get(), 0, 3, got.client_id, msg, sizeof msg, nullptr), TAVOC_OK);
  ASSERT_TRUE(loop_until(c.get(), [&] { return events.count(TAVOC_EVENT_SERVICE_MSG) == 1; }));
  // The power-save indication: raw to this client (it asked for raw ones), and decoded.
  ASSERT_TRUE(modem().push(
      0, tavod_rx_indication(0x28, tavo_emu::make_tlv(0x10, tavod_bytes("01000000 02000000")))));
  ASSERT_TRUE(loop_until(c.get(), [&] { return events.count(TAVOC_EVENT_SYS_IND) == 1; }));
  EXPECT_EQ(sync_rc, TAVOC_E_IN_CALLBACK);
  EXPECT_EQ(dispatch_rc, TAVOC_E_IN_CALLBACK);
  EXPECT_EQ(async_rc, TAVOC_OK);
  ASSERT_TRUE(loop_until(c.get(), [&] { return from_callback.size() == 1; }));
  EXPECT_EQ(from_callback.replies[0].status, TAVOC_OK);

  std::lock_guard<std::mutex> lock(events.mutex);
  ASSERT_EQ(events.events.size(), 3u);
  const tavoc_event &routed = events.events[0];
  EXPECT_EQ(routed.kind, TAVOC_EVENT_SERVICE_MSG);
  EXPECT_EQ(routed.header.service_id, 3u);
  EXPECT_EQ(routed.header.client_id, got.client_id);
  EXPECT_EQ(events.payloads[0], std::vector<uint8_t>(msg, msg + sizeof msg));
  const tavoc_event &raw = events.events[1];
  EXPECT_EQ(raw.kind, TAVOC_EVENT_RAW_IND);
  EXPECT_EQ(raw.ctl.ctl_flags, 2);
  EXPECT_EQ(raw.ctl.msg_id, 0x28);
  const tavoc_event &ind = events.events[2];
  EXPECT_EQ(ind.sys_ind, static_cast<uint32_t>(TAVOC_SYS_IND_PWR_SAVE_MODE));
  EXPECT_EQ(ind.word0, 1u);
  EXPECT_EQ(ind.word1, 2u);
}

// How the connection's input is processed while eight threads make synchronous requests.
enum class reader_mode {
  callers,         // no loop and no thread: the callers read for each other
  library_thread,  // the library's own thread reads; the callers only wait
  caller_loop      // a loop of the caller's dispatches, and the callers read when it does not
};

class tavod_client_lib_threads : public tavod_client_lib,
                                 public ::testing::WithParamInterface<reader_mode> {};

TEST_P(tavod_client_lib_threads, replies_match_their_requests_under_eight_threads) {
  ASSERT_TRUE(start_ports());
  conn_ptr c = open_conn();
  ASSERT_NE(c, nullptr);
  if (GetParam() == reader_mode::library_thread) {
    ASSERT_EQ(tavoc_start_thread(c.get()), TAVOC_OK);
  }
  std::atomic<bool> stop_loop{false};
  std::thread loop;
  if (GetParam() == reader_mode::caller_loop) {
    loop = std::thread([&] {
      while (!stop_loop.load()) {
        pollfd p{tavoc_fd(c.get()), POLLIN, 0};
        ::poll(&p, 1, 10);  // wakes to look at stop_loop
        tavoc_dispatch(c.get());
      }
    });
  }

  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread asks for its own service and its own link protocol: an answer given to
      // the wrong request shows in its reply.
      const uint32_t service = static_cast<uint32_t>(t + 1);
      for (int i = 0; i < kRounds && faults[t].empty(); ++i) {
        tavoc_reply r;
        tavoc_reply_init(&r);
        const tavoc_request get = tavoc_req_get_client_id(0, service);
        if (tavoc_call(c.get(), &get, TAVOD_WAIT_MS, &r) != TAVOC_OK || r.service_id != service) {
          faults[t] = "get-client-id: " + std::string(tavoc_strerror(r.status)) + ", service " +
                      std::to_string(r.service_id);
          break;
        }
        const tavoc_request rel = tavoc_req_release_client_id(0, service, r.client_id);
        const uint16_t link = static_cast<uint16_t>(t * 100 + i);
        const tavoc_request fmt = tavoc_req_set_data_format(0, 0, link);
        tavoc_reply f;
        tavoc_reply_init(&f);
        if (tavoc_call(c.get(), &rel, TAVOD_WAIT_MS, nullptr) != TAVOC_OK ||
            tavoc_call(c.get(), &fmt, TAVOD_WAIT_MS, &f) != TAVOC_OK || f.link_protocol != link) {
          faults[t] = "release or set-data-format, link " + std::to_string(f.link_protocol);
        }
      }
    });
  }
  for (std::thread &th : threads) th.join();
  stop_loop = true;
  if (loop.joinable()) loop.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
  EXPECT_EQ(events.count(TAVOC_EVENT_UNMATCHED_REPLY), 0);
}

INSTANTIATE_TEST_SUITE_P(modes, tavod_client_lib_threads,
                         ::testing::Values(reader_mode::callers, reader_mode::library_thread,
                                           reader_mode::caller_loop));

TEST_F(tavod_client_lib, an_answer_after_its_time_out_is_reported_not_delivered) {
  modem_answers = false;
  ASSERT_TRUE(start_ports());
  conn_ptr c = open_conn();
  ASSERT_NE(c, nullptr);

  tavoc_reply late;
  tavoc_reply_init(&late);
  const tavoc_request first = tavoc_req_get_client_id(0, 3);
  EXPECT_EQ(tavoc_call(c.get(), &first, 200, &late), TAVOC_E_TIMEOUT);
  const std::optional<uint8_t> first_txn = next_ctl_txn();
  ASSERT_TRUE(first_txn);

  completions done;
  uint32_t second_clnt_txn = 0;
  ASSERT_EQ(
      tavoc_call_async(c.get(), &first, TAVOD_WAIT_MS, completions::done, &done, &second_clnt_txn),
      TAVOC_OK);
  const std::optional<uint8_t> second_txn = next_ctl_txn();
  ASSERT_TRUE(second_txn);
  // The modem answers the timed-out request first, then the newer one.
  ASSERT_TRUE(modem().push(
      0, tavod_rx_response(*first_txn, 0x22, 0, 0, tavo_emu::make_tlv(1, tavod_bytes("03 05")))));
  ASSERT_TRUE(loop_until(c.get(), [&] { return events.count(TAVOC_EVENT_UNMATCHED_REPLY) == 1; }));
  EXPECT_EQ(done.size(), 0u);
  ASSERT_TRUE(modem().push(
      0, tavod_rx_response(*second_txn, 0x22, 0, 0, tavo_emu::make_tlv(1, tavod_bytes("03 06")))));
  ASSERT_TRUE(loop_until(c.get(), [&] { return done.size() == 1; }));

  EXPECT_EQ(done.replies[0].status, TAVOC_OK);
  EXPECT_EQ(done.replies[0].client_id, 6);
  const std::optional<tavoc_event> unmatched = events.wait_for(TAVOC_EVENT_UNMATCHED_REPLY, 0);
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(unmatched->header.clnt_txn, late.clnt_txn);
  EXPECT_EQ(unmatched->header.msg_id, static_cast<uint32_t>(TAVOC_REQ_GET_CLIENT_ID));
  EXPECT_EQ(events.payloads.back().at(0), 5);
}

TEST_F(tavod_client_lib, a_killed_daemon_fails_pending_requests_and_the_library_comes_back) {
  modem_answers = false;  // the requests below stay pending until the daemon dies
  ASSERT_TRUE(start_ports());
  conn_ptr c = open_conn();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(tavoc_start_thread(c.get()), TAVOC_OK);
  const tavoc_request reg = tavoc_req_register(0);
  ASSERT_EQ(tavoc_call(c.get(), &reg, TAVOD_WAIT_MS, nullptr), TAVOC_OK);

  completions pending;
  constexpr size_t kPending = 4;
  for (size_t i = 0; i < kPending; ++i) {
    const tavoc_request get = tavoc_req_get_client_id(0, static_cast<uint32_t>(i + 1));
    ASSERT_EQ(tavoc_call_async(c.get(), &get, 60000, completions::done, &pending, nullptr),
              TAVOC_OK);
    ASSERT_TRUE(next_ctl_txn());  // the daemon sent it on to the modem
  }
  // A synchronous caller waits too, on another thread, while the daemon dies.
  int sync_status = TAVOC_OK;
  std::thread waiter([&] {
    const tavoc_request get = tavoc_req_get_client_id(0, 9);
    sync_status = tavoc_call(c.get(), &get, 60000, nullptr);
  });
  ASSERT_TRUE(next_ctl_txn());
  // And service messages go out all the while, until the library sees the daemon gone. The
  // daemon refuses each (the id is not this client's), and the sender keeps at most a few
  // refusals outstanding, so that the connection's buffer never fills.
  std::atomic<int> odd_send{TAVOC_OK};
  std::atomic<bool> stop_sending{false};
  std::thread sender([&] {
    const uint8_t msg[] = {1, 2, 3};
    for (int sent = 0; !stop_sending.load();) {
      {
        std::unique_lock<std::mutex> lock(events.mutex);
        events.changed.wait_for(lock, std::chrono::milliseconds(50), [&] {
          int refused = 0;
          for (const tavoc_event &e : events.events) refused += e.kind == TAVOC_EVENT_SEND_FAILED;
          return sent - refused < 8;
        });
      }
      const int rc = tavoc_send(c.get(), 0, 3, 1, msg, sizeof msg, nullptr);
      if (rc == TAVOC_E_DAEMON_GONE) return;
      if (rc != TAVOC_OK) {
        odd_send = rc;
        return;
      }
      ++sent;
    }
  });
  // On a failed assertion the threads still end before the connection goes.
  const auto join_all = [&] {
    stop_sending = true;
    if (sender.joinable()) sender.join();
    if (waiter.joinable()) waiter.join();
  };
  struct at_exit {
    std::function<void()> run;
    ~at_exit() { run(); }
  } joined{join_all};
  ASSERT_TRUE(events.wait_for(TAVOC_EVENT_SEND_FAILED));  // the traffic flows
  ASSERT_TRUE(killed(end_with_signal(SIGKILL)));
  join_all();
  EXPECT_EQ(odd_send.load(), TAVOC_OK);
  EXPECT_EQ(sync_status, TAVOC_E_DAEMON_GONE);
  ASSERT_TRUE(pending.wait_count(kPending));
  for (const tavoc_reply &r : pending.replies) EXPECT_EQ(r.status, TAVOC_E_DAEMON_GONE);
  const std::optional<tavoc_event> gone = events.wait_for(TAVOC_EVENT_DAEMON_GONE);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reconnecting, 1);
  const tavoc_request get = tavoc_req_get_client_id(0, 3);
  EXPECT_EQ(tavoc_call(c.get(), &get, TAVOD_WAIT_MS, nullptr), TAVOC_E_DAEMON_GONE);

  ASSERT_TRUE(restart());
  ASSERT_TRUE(next_ctl_txn());  // the new daemon's SYNC
  // The back-off may have grown while the daemon started: the wait covers its longest step.
  const std::optional<tavoc_event> back =
      events.wait_for(TAVOC_EVENT_DAEMON_BACK, TAVOD_WAIT_MS + TAVOC_RECONNECT_MAX_MS);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tavo_client_id, tavoc_client_id(c.get()));
  EXPECT_EQ(tavoc_connected(c.get()), 1);
  // Registered again, by the library, with its new id.
  EXPECT_TRUE(wait_for_log("TAVO client ID " +
                           tavod_hex(static_cast<uint32_t>(back->tavo_client_id)) +
                           " added to TAVO client ID list"));

  // No id was obtained behind the stack's back: the next control message is the stack's own.
  modem().set_auto_answers(0, true);
  tavoc_reply r;
  tavoc_reply_init(&r);
  ASSERT_EQ(tavoc_call(c.get(), &get, TAVOD_WAIT_MS, &r), TAVOC_OK);
  EXPECT_EQ(r.service_id, 3u);
  std::optional<tavo_emu::bytes> f =
      modem().next_frame(0, std::chrono::milliseconds(TAVOD_WAIT_MS));
  ASSERT_TRUE(f);
  ASSERT_GE(f->size(), 12u);
  EXPECT_EQ((*f)[8], 0x22);
  EXPECT_EQ(events.count(TAVOC_EVENT_DAEMON_GONE), 1);
  EXPECT_EQ(events.count(TAVOC_EVENT_DAEMON_BACK), 1);
}

TEST_F(tavod_client_lib, with_reconnection_off_the_connection_stays_closed) {
  ASSERT_TRUE(start_ports());
  conn_ptr c = open_conn(false);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(killed(end_with_signal(SIGKILL)));
  ASSERT_TRUE(loop_until(c.get(), [&] { return events.count(TAVOC_EVENT_DAEMON_GONE) == 1; }));
  EXPECT_EQ(events.wait_for(TAVOC_EVENT_DAEMON_GONE, 0)->reconnecting, 0);

  ASSERT_TRUE(restart());
  // Nothing is due on the connection any more: no attempt, no timer.
  pollfd p{tavoc_fd(c.get()), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 2 * TAVOC_RECONNECT_MIN_MS), 0);
  EXPECT_EQ(tavoc_dispatch(c.get()), TAVOC_OK);
  EXPECT_EQ(tavoc_connected(c.get()), 0);
  EXPECT_EQ(tavoc_client_id(c.get()), -1);
  const tavoc_request get = tavoc_req_get_client_id(0, 3);
  EXPECT_EQ(tavoc_call(c.get(), &get, TAVOD_WAIT_MS, nullptr), TAVOC_E_DAEMON_GONE);
  EXPECT_EQ(events.count(TAVOC_EVENT_DAEMON_BACK), 0);
}

// The names the library made in dir, as inotify saw them created, in order.
std::vector<std::string> created_names(int inotify_fd) {
  std::vector<std::string> names;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
      if (ev->len > 0 && (ev->mask & IN_CREATE) != 0) names.emplace_back(ev->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return names;
}

TEST_F(tavod_client_lib, each_attempt_binds_a_fresh_name_in_the_listeners_directory) {
  ASSERT_TRUE(start());
  const std::string dir = listener_path().substr(0, listener_path().rfind('/'));
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, dir.c_str(), IN_CREATE), 0);
  // Default options, the root taken from the environment as the daemon takes it.
  ASSERT_EQ(::setenv("TAVOD_ROOT", root().c_str(), 1), 0);
  tavoc_options o;
  tavoc_options_init(&o);
  o.on_event = event_log::record;
  o.user = &events;
  tavoc_conn *raw = nullptr;
  const int rc = tavoc_open(TAVOC_LISTENER_RADIO, &o, &raw);
  ::unsetenv("TAVOD_ROOT");
  ASSERT_EQ(rc, TAVOC_OK) << tavoc_strerror(rc) << " errno " << errno;
  conn_ptr c(raw);
  ASSERT_EQ(tavoc_start_thread(c.get()), TAVOC_OK);
  ASSERT_TRUE(killed(end_with_signal(SIGKILL)));
  ASSERT_TRUE(events.wait_for(TAVOC_EVENT_DAEMON_GONE));
  ASSERT_TRUE(restart());
  ASSERT_TRUE(events.wait_for(TAVOC_EVENT_DAEMON_BACK, TAVOD_WAIT_MS + TAVOC_RECONNECT_MAX_MS));

  std::vector<std::string> names;
  for (const std::string &n : created_names(in)) {
    if (n.compare(0, 6, "tavoc-") == 0) names.push_back(n);
  }
  ::close(in);
  ASSERT_GE(names.size(), 2u);
  const std::regex fresh("tavoc-[0-9a-f]{24}\\.sock");
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(std::regex_match(names[i], fresh)) << names[i];
    for (size_t j = 0; j < i; ++j) EXPECT_NE(names[i], names[j]);
  }
}

TEST_F(tavod_client_lib, close_removes_only_the_librarys_own_socket_file) {
  ASSERT_TRUE(start());
  const std::string path = new_client_path();
  tavoc_options o;
  tavoc_options_init(&o);
  o.root = root().c_str();
  o.bind_path = path.c_str();
  tavoc_conn *raw = nullptr;
  ASSERT_EQ(tavoc_open(TAVOC_LISTENER_RADIO, &o, &raw), TAVOC_OK);
  // The daemon removed the file at accept; another socket now takes the name.
  struct stat st;
  ASSERT_NE(::lstat(path.c_str(), &st), 0);
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  tavoc_close(raw);
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "another socket's file was removed";
  ::close(other);
  ::unlink(path.c_str());
}

// What each failure of tavoc_open is reported as, with the errno of the call that failed.
TEST_F(tavod_client_lib, open_failures_have_their_own_codes_and_keep_errno) {
  ASSERT_TRUE(start());
  const std::string no_listener = root() + "/nowhere/tavo_connect_socket";
  const std::string listener_dir = listener_path().substr(0, listener_path().rfind('/'));
  const std::string absent = listener_dir + "/absent_socket";
  // A socket file nobody listens on: bound, never listening.
  const std::string deaf = listener_dir + "/deaf_socket";
  const int deaf_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(deaf_fd, 0);
  sockaddr_un deaf_addr{};
  deaf_addr.sun_family = AF_UNIX;
  std::memcpy(deaf_addr.sun_path, deaf.c_str(), deaf.size() + 1);
  ASSERT_EQ(::bind(deaf_fd, reinterpret_cast<const sockaddr *>(&deaf_addr), sizeof deaf_addr), 0);
  const std::string no_dir = root() + "/missing";
  const std::string long_dir = root() + "/" + std::string(199 - root().size() - 1, 'd');
  struct open_case {
    const char *name;
    const char *listener_path;
    const char *bind_dir;
    int status;
    int error;
  };
  const open_case cases[] = {
      {"no listener directory", no_listener.c_str(), nullptr, TAVOC_E_NO_DAEMON, ENOENT},
      {"no listener socket", absent.c_str(), nullptr, TAVOC_E_NO_DAEMON, ENOENT},
      {"nobody listening", deaf.c_str(), nullptr, TAVOC_E_NO_DAEMON, ECONNREFUSED},
      {"bind directory missing", nullptr, no_dir.c_str(), TAVOC_E_BIND, ENOENT},
      {"bind path of 199 characters", nullptr, long_dir.c_str(), TAVOC_E_PATH_TOO_LONG,
       ENAMETOOLONG},
      {"listener path of 199 characters", long_dir.c_str(), nullptr, TAVOC_E_PATH_TOO_LONG,
       ENAMETOOLONG},
  };
  for (const open_case &oc : cases) {
    SCOPED_TRACE(oc.name);
    tavoc_options o;
    tavoc_options_init(&o);
    o.root = root().c_str();
    o.listener_path = oc.listener_path;
    o.bind_dir = oc.bind_dir;
    tavoc_conn *raw = nullptr;
    errno = 0;
    EXPECT_EQ(tavoc_open(TAVOC_LISTENER_RADIO, &o, &raw), oc.status);
    EXPECT_EQ(errno, oc.error) << std::strerror(errno);
    EXPECT_EQ(raw, nullptr);
  }
  ::close(deaf_fd);
  ::unlink(deaf.c_str());
  // Options not filled by tavoc_options_init are turned back.
  tavoc_options zeroed;
  std::memset(&zeroed, 0, sizeof zeroed);
  tavoc_conn *raw = nullptr;
  EXPECT_EQ(tavoc_open(TAVOC_LISTENER_RADIO, &zeroed, &raw), TAVOC_E_BAD_ARGUMENT);
}

TEST_F(tavod_client_lib, default_and_unlimited_time_outs_and_cancel) {
  modem_answers = false;
  ASSERT_TRUE(start_ports());
  EXPECT_EQ(tavoc_version(), static_cast<uint32_t>(TAVOC_VERSION));
  tavoc_options o;
  tavoc_options_init(&o);
  o.root = root().c_str();
  o.default_timeout_ms = 150;
  o.on_event = event_log::record;
  o.user = &events;
  tavoc_conn *raw = nullptr;
  ASSERT_EQ(tavoc_open(TAVOC_LISTENER_RADIO, &o, &raw), TAVOC_OK);
  conn_ptr c(raw);

  // The connection's default applies to TAVOC_DEFAULT_TIMEOUT.
  const tavoc_request get = tavoc_req_get_client_id(0, 3);
  tavoc_reply r;
  tavoc_reply_init(&r);
  EXPECT_EQ(tavoc_call(c.get(), &get, TAVOC_DEFAULT_TIMEOUT, &r), TAVOC_E_TIMEOUT);
  EXPECT_EQ(r.status, TAVOC_E_TIMEOUT);
  ASSERT_TRUE(next_ctl_txn());

  // Without limit: pending until it is cancelled; cancelled, its completion never runs.
  completions done;
  uint32_t kept = 0, cancelled = 0;
  ASSERT_EQ(tavoc_call_async(c.get(), &get, TAVOC_NO_TIMEOUT, completions::done, &done, &kept),
            TAVOC_OK);
  const std::optional<uint8_t> kept_txn = next_ctl_txn();
  ASSERT_TRUE(kept_txn);
  ASSERT_EQ(tavoc_call_async(c.get(), &get, TAVOC_NO_TIMEOUT, completions::done, &done, &cancelled),
            TAVOC_OK);
  const std::optional<uint8_t> cancelled_txn = next_ctl_txn();
  ASSERT_TRUE(cancelled_txn);
  EXPECT_EQ(tavoc_cancel(c.get(), cancelled), TAVOC_OK);
  EXPECT_EQ(tavoc_cancel(c.get(), cancelled), TAVOC_E_BAD_ARGUMENT);
  EXPECT_EQ(tavoc_cancel(c.get(), 0xFFFFFFF0u), TAVOC_E_BAD_ARGUMENT);
  // Both are answered: the cancelled one's answer is an unmatched reply, the other's ends it.
  ASSERT_TRUE(modem().push(0, tavod_rx_response(*cancelled_txn, 0x22, 0, 0,
                                                tavo_emu::make_tlv(1, tavod_bytes("03 07")))));
  ASSERT_TRUE(modem().push(
      0, tavod_rx_response(*kept_txn, 0x22, 0, 0, tavo_emu::make_tlv(1, tavod_bytes("03 08")))));
  ASSERT_TRUE(loop_until(
      c.get(), [&] { return done.size() == 1 && events.count(TAVOC_EVENT_UNMATCHED_REPLY) >= 1; }));
  EXPECT_EQ(done.replies[0].clnt_txn, kept);
  EXPECT_EQ(done.replies[0].client_id, 8);
  EXPECT_EQ(tavoc_cancel(c.get(), kept), TAVOC_E_BAD_ARGUMENT);
  // A time-out below TAVOC_NO_TIMEOUT is no time-out.
  EXPECT_EQ(tavoc_call_async(c.get(), &get, -2, completions::done, &done, nullptr),
            TAVOC_E_BAD_ARGUMENT);
}

// A stopped daemon: requests and messages are queued up to the bound, then refused at once,
// never blocking; every accepted one ends exactly once when the connection closes.
TEST_F(tavod_client_lib, a_full_queue_refuses_at_once_and_accepted_requests_still_end) {
  modem_answers = false;
  ASSERT_TRUE(start_ports());
  conn_ptr c = open_conn();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(::kill(daemon_pid(), SIGSTOP), 0);
  completions done;
  size_t accepted = 0;
  int rc = TAVOC_OK;
  const tavoc_request get = tavoc_req_get_version_info(0);
  // The socket's buffer and then the queue fill; the bound is far below this many frames.
  for (int i = 0; i < 100000 && rc == TAVOC_OK; ++i) {
    rc = tavoc_call_async(c.get(), &get, TAVOC_NO_TIMEOUT, completions::done, &done, nullptr);
    if (rc == TAVOC_OK) ++accepted;
  }
  EXPECT_EQ(rc, TAVOC_E_BUSY);
  // A message as large as a request does not fit either.
  const uint8_t msg[TAVOC_BLOCK_SIZE] = {};
  EXPECT_EQ(tavoc_send(c.get(), 0, 3, 1, msg, sizeof msg, nullptr), TAVOC_E_BUSY);
  EXPECT_EQ(tavoc_call(c.get(), &get, TAVOD_WAIT_MS, nullptr), TAVOC_E_BUSY);
  EXPECT_EQ(done.size(), 0u);
  ASSERT_EQ(::kill(daemon_pid(), SIGCONT), 0);
  c.reset();
  EXPECT_EQ(done.size(), accepted);
}

}  // namespace
