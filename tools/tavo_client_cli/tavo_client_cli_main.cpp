// tavo-client: opens one connection to a running tavod, prints the client id it was given
// and runs the commands of its command line in order on that connection.
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/tavo_client.h"
#include "tavo_client_cli_session.h"

namespace {

constexpr int DEFAULT_TIMEOUT_MS = 5000;

constexpr const char *USAGE =
    "usage: tavo-client [--root DIR] [--listener radio|audio|bluetooth|gps] [--timeout MS]\n"
    "                   CMD...\n"
    "Opens one connection to tavod, prints the id it got, then runs each CMD (one argument,\n"
    "words separated by spaces) in order on it:\n"
    "  register [raw]                      register for system (and raw) indications\n"
    "  unregister                          delete this client's registration and ids\n"
    "  get-id PORT SERVICE                 obtain a service client id\n"
    "  release PORT SERVICE ID             release it (ID \"last\": the latest granted)\n"
    "  send PORT SERVICE ID HEXBYTES       send a service message (no reply is awaited)\n"
    "  raw PORT HEXBYTES                   send a raw control message, wait for its response\n"
    "  version PORT                        ask for the version list\n"
    "  listen N                            wait for N frames not yet shown as replies\n"
    "Each frame received is printed as one \"rx ...\" line. --root maps the listener under a\n"
    "handset root (default $TAVOD_ROOT, else the real paths); the client's own socket is bound\n"
    "in a fresh directory under DIR (or the temporary directory). --timeout bounds each wait\n"
    "(default 5000 ms).\n"
    "Exit status: 0 when every command got what it waited for, 1 on a failure reply, a\n"
    "time-out or a lost connection, 2 on bad usage.\n";

int usage_error(const std::string &why) {
  std::fprintf(stderr, "tavo-client: %s\n%s", why.c_str(), USAGE);
  return 2;
}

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
  ~bind_dir() {
    if (path_.empty()) return;
    unlink(socket_path().c_str());
    rmdir(path_.c_str());
  }
  bind_dir(const bind_dir &) = delete;
  bind_dir &operator=(const bind_dir &) = delete;

  bool make(const std::string &base) {
    std::string templ = base + "/tavo-client.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return false;
    path_ = buf.data();
    return true;
  }
  std::string socket_path() const { return path_ + "/sock"; }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char **argv) {
  const char *env_root = std::getenv("TAVOD_ROOT");
  std::string root = env_root != nullptr ? env_root : "";
  const char *listener = TAVO_RADIO_SOCKET_PATH;
  int timeout_ms = DEFAULT_TIMEOUT_MS;
  std::vector<tavo_cli_command> commands;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (a == "--root" || a == "--listener" || a == "--timeout") {
      if (!has_value) return usage_error(a + " needs a value");
      const std::string v = argv[++i];
      if (a == "--root") {
        root = v;
      } else if (a == "--listener") {
        if (!listener_of(v, &listener)) return usage_error("unknown listener \"" + v + "\"");
      } else {
        char *end = nullptr;
        const long ms = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || ms <= 0 || ms > 3600000) {
          return usage_error("bad time-out \"" + v + "\"");
        }
        timeout_ms = static_cast<int>(ms);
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

  tavo_client client;
  if (client.open(dir.socket_path()) != TAVO_CLIENT_OK) {
    std::fprintf(stderr, "tavo-client: cannot bind %s: %s\n", dir.socket_path().c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (client.connect_to(listener_path) != TAVO_CLIENT_OK) {
    std::fprintf(stderr, "tavo-client: cannot connect to %s: %s\n", listener_path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  const int rc = client.read_id(timeout_ms);
  if (rc != TAVO_CLIENT_OK) {
    std::fprintf(stderr, "tavo-client: %s before the client id arrived\n",
                 rc == TAVO_CLIENT_TIMEOUT ? "timed out" : "the daemon closed the connection");
    return 1;
  }
  std::printf("connected id=%d listener=%s\n", client.id(), listener_path.c_str());
  std::fflush(stdout);
  return tavo_cli_run(&client, commands, timeout_ms, stdout, stderr);
}
