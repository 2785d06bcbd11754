// The client library's reader against a daemon that sends anything: a listener of the
// fuzzer's own accepts the library's connection, gives it an id and then writes the input as
// the daemon's stream, and closes. Before the stream is read the library has a few
// asynchronous requests of the kinds the first byte picks pending, so that answers in the
// input can match them. Checked: every request accepted ends exactly once (its completion
// runs once, before tavoc_close returns), and the connection is reported gone once the
// stream ends.
//
// Input: byte 0 says which requests are pending (bit i: request i of the table below), the
// rest is what the daemon sends after the id word.
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "proto/tav_proto_msg.h"
#include "tavo/client.h"

namespace {

[[noreturn]] void fail(const char *what, int line) {
  std::fprintf(stderr, "fuzz_client_reader: check failed at line %d: %s\n", line, what);
  std::abort();
}
#define READER_CHECK(cond)              \
  do {                                  \
    if (!(cond)) fail(#cond, __LINE__); \
  } while (0)

// The fake daemon: a listener, and a thread that serves one connection per input.
struct fake_daemon {
  std::string dir;
  std::string listener;
  int listen_fd = -1;
  pthread_t thread{};
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  const uint8_t *stream = nullptr;  // what to send on the next connection
  size_t stream_len = 0;
  bool have_stream = false;
};

fake_daemon g_daemon;

void *serve(void *) {
  for (;;) {
    const int fd = ::accept4(g_daemon.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    pthread_mutex_lock(&g_daemon.mutex);
    while (!g_daemon.have_stream) pthread_cond_wait(&g_daemon.changed, &g_daemon.mutex);
    const uint8_t *bytes = g_daemon.stream;
    const size_t len = g_daemon.stream_len;
    g_daemon.have_stream = false;
    pthread_mutex_unlock(&g_daemon.mutex);
    uint8_t id[TAVO_ID_WORD_SIZE];
    tavo_id_word_write(id, 7);
    bool ok = ::send(fd, id, sizeof id, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof id);
    for (size_t sent = 0; ok && sent < len;) {
      const ssize_t n = ::send(fd, bytes + sent, len - sent, MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) sent += static_cast<size_t>(n);
    }
    // Whatever the library sent is left unread: closing ends its stream.
    ::close(fd);
    pthread_mutex_lock(&g_daemon.mutex);
    g_daemon.stream = nullptr;
    pthread_cond_broadcast(&g_daemon.changed);
    pthread_mutex_unlock(&g_daemon.mutex);
  }
  return nullptr;
}

void start_daemon() {
  char tmpl[] = "/tmp/fuzz_client_reader_XXXXXX";
  READER_CHECK(::mkdtemp(tmpl) != nullptr);
  g_daemon.dir = tmpl;
  g_daemon.listener = g_daemon.dir + "/listener";
  g_daemon.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  READER_CHECK(g_daemon.listen_fd >= 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, g_daemon.listener.c_str(), g_daemon.listener.size() + 1);
  READER_CHECK(::bind(g_daemon.listen_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) ==
               0);
  READER_CHECK(::listen(g_daemon.listen_fd, 8) == 0);
  READER_CHECK(pthread_create(&g_daemon.thread, nullptr, serve, nullptr) == 0);
  std::atexit([] {
    ::unlink(g_daemon.listener.c_str());
    ::rmdir(g_daemon.dir.c_str());
  });
}

struct run_state {
  int gone = 0;
  int events = 0;
};

struct request_record {
  int runs = 0;
  uint32_t txn = 0;
  int kind = 0;
};

void on_event(tavoc_conn *, const tavoc_event *ev, void *user) {
  auto *st = static_cast<run_state *>(user);
  ++st->events;
  if (ev->kind == TAVOC_EVENT_DAEMON_GONE) ++st->gone;
  // What the library hands over must be readable whole.
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < ev->len; ++i) sink = static_cast<uint8_t>(sink ^ ev->data[i]);
  (void)sink;
}

void on_done(tavoc_conn *, const tavoc_reply *reply, void *user) {
  auto *rec = static_cast<request_record *>(user);
  ++rec->runs;
  READER_CHECK(reply->clnt_txn == rec->txn);
  READER_CHECK(reply->kind == rec->kind);
  READER_CHECK(reply->raw_len <= sizeof reply->raw);
  READER_CHECK(reply->version_count <= TAVOC_MAX_VERSIONS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_daemon.listen_fd < 0) start_daemon();
  if (size < 1) return 0;
  const uint8_t pick = data[0];

  pthread_mutex_lock(&g_daemon.mutex);
  g_daemon.stream = data + 1;
  g_daemon.stream_len = size - 1;
  g_daemon.have_stream = true;
  pthread_cond_broadcast(&g_daemon.changed);
  pthread_mutex_unlock(&g_daemon.mutex);

  run_state st;
  tavoc_options o;
  tavoc_options_init(&o);
  o.listener_path = g_daemon.listener.c_str();
  o.reconnect = 0;
  o.on_event = on_event;
  o.user = &st;
  tavoc_conn *c = nullptr;
  const int rc = tavoc_open(TAVOC_LISTENER_RADIO, &o, &c);
  READER_CHECK(rc == TAVOC_OK);

  static const uint8_t raw_msg[] = {0x00, 0x05, 0x21, 0x00, 0x00, 0x00};
  const tavoc_request table[] = {
      tavoc_req_get_client_id(0, 3),
      tavoc_req_get_version_info(0),
      tavoc_req_raw_ctl(0, raw_msg, sizeof raw_msg),
      tavoc_req_set_data_format(0, 1, 2),
      tavoc_req_get_pwr_save_mode(0),
      tavoc_req_register(1),
      tavoc_req_unregister(),
      tavoc_req_release_client_id(0, 3, 1),
  };
  request_record records[8];
  bool accepted[8] = {};
  for (int i = 0; i < 8; ++i) {
    if ((pick & (1u << i)) == 0) continue;
    records[i].kind = table[i].kind;
    accepted[i] = tavoc_call_async(c, &table[i], TAVOC_NO_TIMEOUT, on_done, &records[i],
                                   &records[i].txn) == TAVOC_OK;
  }

  // The stream is read to its end; a stream that never ends (an unfinished frame is not an
  // end) cannot happen: the fake daemon closes after writing.
  for (int rounds = 0; st.gone == 0 && rounds < 10000; ++rounds) {
    pollfd p{tavoc_fd(c), POLLIN, 0};
    ::poll(&p, 1, 1000);
    READER_CHECK(tavoc_dispatch(c) == TAVOC_OK);
  }
  READER_CHECK(st.gone == 1);
  READER_CHECK(tavoc_connected(c) == 0);
  tavoc_close(c);
  for (int i = 0; i < 8; ++i) READER_CHECK(records[i].runs == (accepted[i] ? 1 : 0));

  // The fake daemon is done with the input before the next one comes.
  pthread_mutex_lock(&g_daemon.mutex);
  while (g_daemon.stream != nullptr) pthread_cond_wait(&g_daemon.changed, &g_daemon.mutex);
  pthread_mutex_unlock(&g_daemon.mutex);
  return 0;
}
