// The client side of a synchronous control request (get version info on port 0), made by a
// raw socket client or through the client library, as a process of its own whose system
// calls and instructions bench_count counts. Driven over stdin and stdout:
//   prints "ready" after the connection and a warm-up; then for each line "go N" makes N
//   requests in lockstep and prints "done" (or "failed"); ends at end of input.
// While it waits for a command it wakes every 10 ms, so that a tool driving it from outside
// (callgrind_control) is answered.
//
// Usage: bench_client_call raw|lib <root>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavo_client/tavo_client.h"
#include "tavo/client.h"

namespace {

constexpr int kWarmup = 20;
constexpr int kWaitMs = 10000;

// One request of the raw client: the prebuilt frame out, the whole answer in.
bool raw_once(tavo_client *c, const std::vector<uint8_t> &frame, uint8_t *buf, size_t cap) {
  if (::send(c->fd(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(frame.size())) {
    return false;
  }
  pollfd p{c->fd(), POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) != 1) return false;
  const ssize_t n = ::recv(c->fd(), buf, cap, 0);
  return n >= TAVO_CLIENT_HEADROOM;
}

// Reads one command line, waking every 10 ms. Returns false at end of input.
bool next_command(std::string *line) {
  line->clear();
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int rc = ::poll(&p, 1, 10);
    if (rc <= 0) continue;
    char ch;
    const ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n <= 0) return false;
    if (ch == '\n') return true;
    *line += ch;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || (std::strcmp(argv[1], "raw") != 0 && std::strcmp(argv[1], "lib") != 0)) {
    std::fprintf(stderr, "usage: %s raw|lib <root>\n", argv[0]);
    return 2;
  }
  const bool lib = std::strcmp(argv[1], "lib") == 0;
  const std::string root = argv[2];

  tavo_client raw;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> buf(64 * 1024);
  tavoc_conn *conn = nullptr;
  std::unique_ptr<tavoc_reply> reply(new tavoc_reply());
  tavoc_reply_init(reply.get());
  const tavoc_request req = tavoc_req_get_version_info(0);
  if (lib) {
    tavoc_options o;
    tavoc_options_init(&o);
    o.root = root.c_str();
    const int rc = tavoc_open(TAVOC_LISTENER_RADIO, &o, &conn);
    if (rc != TAVOC_OK) {
      std::fprintf(stderr, "bench_client_call: open: %s\n", tavoc_strerror(rc));
      return 1;
    }
  } else {
    const std::string listener = root + TAVO_RADIO_SOCKET_PATH;
    const std::string dir = listener.substr(0, listener.rfind('/'));
    if (raw.connect(listener, dir + "/bench-raw-" + std::to_string(::getpid()), kWaitMs) != 0) {
      std::fprintf(stderr, "bench_client_call: raw connect failed\n");
      return 1;
    }
    const tavo_msg_hdr hdr =
        tavo_client_make_hdr(TAVO_MSG_GET_VERSION_INFO, static_cast<uint32_t>(raw.id()), 1, 0);
    const tavo_cmd_data cmd = tavo_cmd_empty();
    frame = tavo_client_build_frame(raw.id(), hdr, cmd.data(), cmd.size());
  }
  const auto once = [&]() {
    if (lib) return tavoc_call(conn, &req, TAVOC_DEFAULT_TIMEOUT, reply.get()) == TAVOC_OK;
    return raw_once(&raw, frame, buf.data(), buf.size());
  };
  for (int i = 0; i < kWarmup; ++i) {
    if (!once()) {
      std::fprintf(stderr, "bench_client_call: a warm-up request failed\n");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (next_command(&line)) {
    if (line.rfind("go ", 0) != 0) continue;
    const int n = std::atoi(line.c_str() + 3);
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) ok = once();
    std::printf(ok ? "done\n" : "failed\n");
    std::fflush(stdout);
  }
  tavoc_close(conn);
  return 0;
}
