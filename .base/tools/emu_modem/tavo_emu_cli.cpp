// tavo-emu-modem: stands up a handset root with an emulated modem and serves it until killed,
// taking text commands on a UNIX socket in the root; "ctl" sends one command to a running one.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tavo_emu_command.h"
#include "tavo_emu_fd.h"
#include "tavo_emu_modem.h"

namespace {

using tavo_emu::unique_fd;

constexpr const char *CTL_SOCKET_NAME = "/emu-ctl.sock";

int usage() {
  std::cerr
      << "usage: tavo-emu-modem root DIR [--ports N,N,...] [--port N=PATH] [--prop KEY=VALUE]...\n"
         "                      [--exclude NAME]... [--no-wake-lock-files] [--no-timeout-files]\n"
         "       tavo-emu-modem ctl DIR COMMAND...\n"
         "The root serves until SIGINT or SIGTERM; commands go to DIR"
      << CTL_SOCKET_NAME << " (\"help\" lists them).\n";
  return 2;
}

bool parse_port(const std::string &s, int *port) {
  char *end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || v < 0 || v >= tavo_emu::PORT_COUNT) return false;
  *port = static_cast<int>(v);
  return true;
}

bool parse_root_args(int argc, char **argv, tavo_emu::root_layout *layout) {
  if (argc < 3) return false;
  layout->dir = argv[2];
  std::string exclusion;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--ports") {
      if (!value(&v)) return false;
      std::stringstream ss(v);
      for (std::string item; std::getline(ss, item, ',');) {
        int port;
        if (!parse_port(item, &port)) return false;
        layout->ports.push_back({port, ""});
      }
    } else if (a == "--port") {
      if (!value(&v)) return false;
      size_t eq = v.find('=');
      int port;
      if (eq == std::string::npos || !parse_port(v.substr(0, eq), &port)) return false;
      layout->ports.push_back({port, v.substr(eq + 1)});
    } else if (a == "--prop") {
      if (!value(&v)) return false;
      size_t eq = v.find('=');
      if (eq == std::string::npos) return false;
      layout->props.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--exclude") {
      if (!value(&v)) return false;
      exclusion += (exclusion.empty() ? "" : ",") + v;
    } else if (a == "--no-wake-lock-files") {
      layout->wake_lock_files = false;
    } else if (a == "--no-timeout-files") {
      layout->timeout_files = false;
    } else {
      return false;
    }
  }
  if (!exclusion.empty()) layout->exclusion = exclusion + "\n";
  return true;
}

sockaddr_un unix_addr(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Serves the control socket, one connection at a time, one reply line per command line.
void serve_control(tavo_emu::modem &m, int listen_fd, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & POLLIN) == 0) continue;
    unique_fd conn(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    std::string pending;
    char buf[4096];
    bool open = true;
    while (open) {
      pollfd cfds[2] = {{stop_fd, POLLIN, 0}, {conn.get(), POLLIN, 0}};
      if (poll(cfds, 2, -1) < 0 && errno != EINTR) return;
      if (cfds[0].revents != 0) return;
      ssize_t n = read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string reply = tavo_emu::run_command(m, pending.substr(0, nl)) + "\n";
        pending.erase(0, nl + 1);
        if (send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
          open = false;
          break;
        }
      }
    }
  }
}

int run_root(int argc, char **argv) {
  tavo_emu::root_layout layout;
  if (!parse_root_args(argc, argv, &layout)) return usage();

  // The signals end the run on the main thread; every other thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string err;
  auto m = tavo_emu::modem::start(layout, &err);
  if (!m) {
    std::cerr << "tavo-emu-modem: " << err << "\n";
    return 1;
  }
  const std::string ctl_path = layout.dir + CTL_SOCKET_NAME;
  unique_fd listen_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = unix_addr(ctl_path);
  unlink(ctl_path.c_str());
  if (bind(listen_fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listen_fd.get(), 4) != 0) {
    std::cerr << "tavo-emu-modem: control socket " << ctl_path << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  unique_fd stop_fd(eventfd(0, EFD_CLOEXEC));
  std::thread control([&] { serve_control(*m, listen_fd.get(), stop_fd.get()); });
  std::cout << "ready " << layout.dir << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  uint64_t one = 1;
  if (write(stop_fd.get(), &one, sizeof one) != sizeof one) std::abort();
  control.join();
  unlink(ctl_path.c_str());
  m->stop();
  return 0;
}

int run_ctl(int argc, char **argv) {
  if (argc < 4) return usage();
  std::string line;
  for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + std::string(argv[i]);
  line += "\n";
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = unix_addr(std::string(argv[2]) + CTL_SOCKET_NAME);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) {
    std::cerr << "tavo-emu-modem: " << addr.sun_path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::string reply;
  char c;
  while (read(fd.get(), &c, 1) == 1 && c != '\n') reply.push_back(c);
  std::cout << reply << "\n";
  return reply.rfind("error", 0) == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "root") == 0) return run_root(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return run_ctl(argc, argv);
  return usage();
}
