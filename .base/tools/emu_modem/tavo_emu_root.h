// Building a handset root for a daemon run with TAVOD_ROOT=<dir>: socket directories, the
// wake-lock and time-out files, the exclusion list, "default.prop", and a link into the
// emulated modem's mount for each port that is present.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavo_emu {

constexpr const char *PROXY_SOCKET_PATH = "/dev/socket/tavo_radio/proxy_tavo_connect_socket";
constexpr const char *WAKE_LOCK_PATH = "/sys/power/wake_lock";
constexpr const char *WAKE_UNLOCK_PATH = "/sys/power/wake_unlock";
constexpr const char *OBC_TIMEOUT_PATH = "/sys/devices/virtual/obcpkt/obccntl0/open_timeout";
constexpr const char *HSIC_TIMEOUT_PATH = "/sys/devices/virtual/hsicctl/hsicctl0/modem_wait";
constexpr const char *EXCLUSION_PATH = "/sys/module/f_wanif/parameters/wanif_ctl_ch";
constexpr const char *PROP_PATH = "/default.prop";

struct port_layout {
  int conn_id = 0;
  // Absolute platform path of the port's device; empty: where the daemon opens this port under
  // the root's "ro.baseband" (its default path, or the one the port plan gives it).
  std::string path;
};

struct root_layout {
  std::string dir;
  std::vector<port_layout> ports;  // port 47 means the proxy stand-in
  std::vector<std::pair<std::string, std::string>> props;
  std::optional<std::string> exclusion;  // contents of the exclusion-list file, as given
  bool wake_lock_files = true;
  bool timeout_files = true;
};

// The device path of a port as the daemon's port table has it by default.
const char *default_port_path(int conn_id);
// The device path the daemon opens for a port after the port plan of baseband.
std::string plan_port_path(int conn_id, const std::string &baseband);
// The path under the root that stands for an absolute platform path.
std::string root_path(const std::string &dir, const std::string &platform_path);
// The "ro.baseband" value among a root_layout's properties, empty when not given.
std::string layout_baseband(const root_layout &layout);

// Creates (or refreshes) the root. Each device port becomes a symbolic link to
// <mount_dir>/port<N>; ports not asked for get no path, so opening them fails.
bool build_root(const root_layout &layout, const std::string &mount_dir, std::string *err);

// Whole contents of a file; empty when it cannot be read.
std::string read_file(const std::string &path);

}  // namespace tavo_emu
