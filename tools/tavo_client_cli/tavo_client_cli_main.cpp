// tavo-client: opens one connection to a running tavod, prints the client id it was given
// and runs the commands of its command line in order on that connection, the last of them
// possibly a monitor that prints everything the daemon sends until interrupted.
#include <fcntl.h>
#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tavo_client/tavo_client.h"
#include "tavo_client_cli_session.h"

namespace {

// Reads the whole command line before it creates anything, so a bad option or command ends with
// status 2 and leaves no socket or directory behind. Set-up then follows a fixed order: the stop
// signals if a monitor was asked for, a fresh directory, the client's socket bound in it, the
// connection, and the client id. A failure in any of these steps gives status 1. After that
// tavo_cli_run gets the connected client with the parsed commands and options, and what it returns
// is the exit status. The signal handler and the run share only the stop pipe, whose read end
// travels in the options.
constexpr int DEFAULT_TIMEOUT_MS = 5000;

constexpr const char *USAGE =
    "usage: tavo-client [--root DIR] [--listener radio|audio|bluetooth|gps] [--timeout MS]\n"
    "                   [--json] [--count N] CMD...\n"
    "Opens one connection to tavod, prints the id it got, then runs each CMD (one argument,\n"
    "words separated by spaces) in order on it:\n"
    "  register [raw]                      register for system (and raw) indications\n"
    "  unregister                          delete this client's registration and ids\n"
    "  get-id PORT SERVICE                 obtain a service client id\n"
    "  release PORT SERVICE ID             release it (ID \"last\": the latest granted)\n"
    "  send PORT SERVICE ID HEXBYTES       send a service message (no reply is awaited)\n"
    "  raw PORT HEXBYTES                   send a raw control message, wait for its response\n"
    "  raw-file PORT FILE                  the same with the bytes of FILE\n"
    "  version PORT                        ask for the version list\n"
    "  set-data-format PORT QOS [LINK]     set the data format (LINK: link protocol)\n"
    "  reg-pwr-save PORT VALUE             register for power-save indications\n"
    "  config-pwr-save PORT VALUE BYTE [V,V,...]  configure power save\n"
    "  set-pwr-save PORT VALUE             set the power-save mode\n"
    "  get-pwr-save PORT                   ask for the power-save mode\n"
    "  listen N                            wait for N frames not yet shown as replies\n"
    "  capture                             (alone; no connection) print where the daemon's\n"
    "                                      last flight-recorder dump (SIGUSR2) went\n"
    "  monitor                             (last) register for system and raw indications\n"
    "                                      and print every frame until interrupted, or\n"
    "                                      until --count N frames after the register reply\n"
    "Each frame received is printed as one \"rx ...\" line; --json prints every line as one\n"
    "JSON object instead ({\"event\":\"connected\",...}, {\"event\":\"rx\",\"kind\":...}; hex\n"
    "without blanks, blocks up to their last non-zero word). --root maps the listener under\n"
    "a handset root (default $TAVOD_ROOT, else the real paths); the client's own socket is\n"
    "bound in a fresh directory under DIR (or the temporary directory). --timeout bounds each\n"
    "wait for a reply (default 5000 ms).\n"
    "Exit status: 0 when every command got what it waited for (a monitor: when it was\n"
    "interrupted or printed its count), 1 on a failure reply, a time-out or a lost\n"
    "connection, 2 on bad usage.\n";

// Returns the exit status for bad usage, so main can report and leave in one statement. The text
// goes to stderr, which keeps stdout free for the output lines.
int usage_error(const std::string &why) {
  std::fprintf(stderr, "tavo-client: %s\n%s", why.c_str(), USAGE);
  return 2;
}

// On no match *path is left as it was. The name must match exactly, case included. The pointer
// handed out is to a constant string, so it stays valid after the return.
bool listener_of(const std::string &name, const char **path) {
  struct family {
    const char *name;
    const char *path;
  };
  static const family kFamilies[] = {{"radio", TAVO_RADIO_SOCKET_PATH},
                                     {"audio", TAVO_AUDIO_SOCKET_PATH},
                                     {"bluetooth", TAVO_BLUETOOTH_SOCKET_PATH},
                                     {"gps", TAVO_GPS_SOCKET_PATH}};
  for (const family &f : kFamilies) {
    if (name == f.name) {
      *path = f.path;
      return true;
    }
  }
  return false;
}

// The directory the client's socket is bound in; removed with whatever is left in it.
class bind_dir {
 public:
  bind_dir() = default;
  // An empty path_ means make was not called or failed, and there is nothing to remove. The socket
  // has to go first, since rmdir removes only an empty directory.
  ~bind_dir() {
    if (path_.empty()) return;
    unlink(socket_path().c_str());
    rmdir(path_.c_str());
  }
  // A copy would remove the same directory a second time, or while the other object still uses it.
  bind_dir(const bind_dir &) = delete;
  bind_dir &operator=(const bind_dir &) = delete;

  bool make(const std::string &base) {
    std::string templ = base + "/tavo-client.XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable, terminated
    // buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return false;
    // Set only after success, so the destructor never acts on a directory that was not made.
    path_ = buf.data();
    return true;
  }
  std::string socket_path() const { return path_ + "/sock"; }

 private:
  std::string path_;
};

// SIGINT and SIGTERM end a monitor: the handler writes one byte to this pipe, which the
// monitor's wait watches.
int g_stop_pipe[2] = {-1, -1};

// Runs in the middle of whatever the signal interrupted, so it keeps to write, which is allowed in
// a handler.
extern "C" void on_stop_signal(int) {
  // write may change errno, and the interrupted code may be about to read its own value; it is put
  // back before returning.
  const int saved = errno;
  const char byte = 1;
  ssize_t ignored = ::write(g_stop_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

bool install_stop_signals() {
  // The pipe is made before the handlers are installed, or an early signal would write to
  // descriptor -1. O_NONBLOCK keeps the handler from hanging when repeated signals fill the pipe;
  // a lost byte does no harm then, as earlier ones are still waiting to be read.
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  // No flags are set, SA_RESTART included, so a blocking call that a signal interrupts can fail
  // with EINTR instead of resuming.
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *env_root = std::getenv("TAVOD_ROOT");
  std::string root = env_root != nullptr ? env_root : "";
  const char *listener = TAVO_RADIO_SOCKET_PATH;
  tavo_cli_options opts;
  opts.timeout_ms = DEFAULT_TIMEOUT_MS;
  bool count_given = false;
  std::vector<tavo_cli_command> commands;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (a == "--json") {
      opts.style = tavo_cli_style::json;
      continue;
    }
    if (a == "--root" || a == "--listener" || a == "--timeout" || a == "--count") {
      if (!has_value) return usage_error(a + " needs a value");
      const std::string v = argv[++i];
      if (a == "--root") {
        root = v;
      } else if (a == "--listener") {
        if (!listener_of(v, &listener)) return usage_error("unknown listener \"" + v + "\"");
      } else {
        char *end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        const long max = a == "--timeout" ? 3600000 : 1000000;
        if (v.empty() || *end != '\0' || n <= 0 || n > max) {
          return usage_error("bad " + std::string(a == "--timeout" ? "time-out" : "count") + " \"" +
                             v + "\"");
        }
        if (a == "--timeout") {
          opts.timeout_ms = static_cast<int>(n);
        } else {
          opts.monitor_count = static_cast<uint32_t>(n);
          count_given = true;
        }
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] == '-') return usage_error("unknown option " + a);
    tavo_cli_command c;
    std::string why;
    if (!tavo_cli_parse_command(a, &c, &why)) return usage_error(why);
    commands.push_back(c);
  }
  if (commands.empty()) return usage_error("no command given");
  for (size_t i = 0; i + 1 < commands.size(); ++i) {
    if (commands[i].op == tavo_cli_op::monitor) return usage_error("monitor must come last");
  }
  for (const tavo_cli_command &c : commands) {
    if (c.op == tavo_cli_op::capture && commands.size() != 1)
      return usage_error("capture goes alone");
  }
  if (commands[0].op == tavo_cli_op::capture) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return tavo_cli_capture(root, opts.style, stdout, stderr);
  }
  const bool monitoring = commands.back().op == tavo_cli_op::monitor;
  if (count_given && !monitoring) return usage_error("--count goes with monitor");
  if (monitoring && !install_stop_signals()) {
    std::fprintf(stderr, "tavo-client: cannot watch for SIGINT: %s\n", std::strerror(errno));
    return 1;
  }
  opts.stop_fd = g_stop_pipe[0];
  // A trailing slash of the root would double the one the platform paths begin with.
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  const std::string listener_path = root + listener;
  std::string base = root;
  if (base.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  bind_dir dir;
  if (!dir.make(base)) {
    std::fprintf(stderr, "tavo-client: cannot make a directory under %s: %s\n", base.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (dir.socket_path().size() >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "tavo-client: socket path %s is too long\n", dir.socket_path().c_str());
    return 1;
  }

  tavo_cli_inbox inbox;
  tavoc_options o;
  tavoc_options_init(&o);
  o.listener_path = listener_path.c_str();
  const std::string bind_path = dir.socket_path();
  o.bind_path = bind_path.c_str();
  o.reconnect = 0;  // one connection: a daemon that goes away ends the run
  o.connect_timeout_ms = opts.timeout_ms;
  o.on_event = tavo_cli_on_event;
  o.user = &inbox;
  tavoc_conn *conn = nullptr;
  const int rc = tavoc_open(TAVOC_LISTENER_RADIO, &o, &conn);
  if (rc == TAVOC_E_TIMEOUT) {
    std::fprintf(stderr, "tavo-client: timed out before the client id arrived\n");
    return 1;
  }
  if (rc != TAVOC_OK) {
    std::fprintf(stderr, "tavo-client: cannot connect to %s: %s\n", listener_path.c_str(),
                 rc == TAVOC_E_SYSTEM ? std::strerror(errno) : tavoc_strerror(rc));
    return 1;
  }
  std::printf("%s\n",
              tavo_cli_connected_line(opts.style, tavoc_client_id(conn), listener_path).c_str());
  std::fflush(stdout);
  const int status = tavo_cli_run(conn, &inbox, commands, opts, stdout, stderr);
  tavoc_close(conn);
  return status;
}
