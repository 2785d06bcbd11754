// The handset root builder of the emulated modem.
#include "tavo_emu_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tavo_emu_frame.h"
#include "tavo_emu_fuse.h"

namespace tavo_emu {

namespace {

// Builds a directory tree that a daemon can use as its root, and works out the device path of each
// port. build_root goes in order through directories, control files, the property file, and one
// symbolic link per device port into mount_dir. A link's path is the one the layout gives, else
// the one plan_port_path picks from the "ro.baseband" property, falling back to this table,
// indexed by port number. The first failure ends the build with its reason in *err, and what was
// made before it stays.
constexpr std::array<const char *, PORT_COUNT> DEFAULT_PATHS = {
    "/dev/obccntl0",    "/dev/obccntl1",    "/dev/obccntl2",    "/dev/obccntl3",
    "/dev/obccntl4",    "/dev/obccntl5",    "/dev/obccntl6",    "/dev/obccntl7",
    "/dev/obccntl8",    "/dev/obccnt_rev0", "/dev/obccnt_rev1", "/dev/obccnt_rev2",
    "/dev/obccnt_rev3", "/dev/obccnt_rev4", "/dev/obccnt_rev5", "/dev/obccnt_rev6",
    "/dev/obccnt_rev7", "/dev/obccnt_rev8", "/dev/sdioctl0",    "/dev/sdioctl1",
    "/dev/sdioctl2",    "/dev/sdioctl3",    "/dev/sdioctl4",    "/dev/sdioctl5",
    "/dev/sdioctl6",    "/dev/sdioctl7",    "/dev/hsicctl8",    "/dev/hsicctl9",
    "/dev/hsicctl10",   "/dev/hsicctl11",   "/dev/hsicctl12",   "/dev/hsicctl13",
    "/dev/hsicctl14",   "/dev/hsicctl15",   "/dev/hsicctl16",   "/dev/obccntl12",
    "/dev/obccntl13",   "/dev/zlnkctl32",   "/dev/zlnkctl33",   "/dev/hsusbctl0",
    "/dev/hsusbctl1",   "/dev/hsusbctl2",   "/dev/hsusbctl3",   "/dev/hsusbctl4",
    "/dev/hsusbctl5",   "/dev/hsusbctl6",   "/dev/hsusbctl7",   PROXY_SOCKET_PATH,
};

// A run of ports whose paths a port plan rewrites: first..last get prefix<start + i>.
struct path_rewrite {
  const char *baseband;
  int first;
  int last;
  const char *prefix;
  int start;
};

// Basebands are compared whole and the ranges of one baseband do not overlap, so at most one row
// fits a port and the order of rows does not matter. Only the rows from port 18 change a path;
// those from 37 and 39 spell out what DEFAULT_PATHS has already.
constexpr std::array<path_rewrite, 8> PLAN_REWRITES = {{
    {"exo", 18, 25, "/dev/hsicctl", 0},
    {"dsda", 18, 21, "/dev/hsicctl", 0},
    {"dsda", 37, 38, "/dev/zlnkctl", 32},
    {"sglte2", 18, 21, "/dev/hsicctl", 0},
    {"sglte2", 37, 38, "/dev/zlnkctl", 32},
    {"dsda2", 18, 21, "/dev/hsicctl", 0},
    {"dsda2", 39, 42, "/dev/hsusbctl", 0},
    {"sglte", 37, 38, "/dev/zlnkctl", 32},
}};

bool make_dirs(const std::string &path, std::string *err) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  if (!path.empty() && path[0] == '/') cur = "/";
  while (std::getline(ss, part, '/')) {
    // A leading or doubled slash gives an empty part, so "/a//b" makes "/a" and then "/a/b".
    if (part.empty()) continue;
    cur += part;
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      *err = "mkdir " + cur + ": " + std::strerror(errno);
      return false;
    }
    cur += "/";
  }
  return true;
}

std::string parent_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool write_file(const std::string &path, const std::string &contents, std::string *err) {
  if (!make_dirs(parent_of(path), err)) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  // Closing flushes the buffer, so the test after it also catches a write that fails only then, as
  // on a full disk.
  out.close();
  if (!out) {
    *err = "write " + path + " failed";
    return false;
  }
  return true;
}

}  // namespace

const char *default_port_path(int conn_id) {
  if (conn_id < 0 || conn_id >= PORT_COUNT) return "";
  return DEFAULT_PATHS[static_cast<size_t>(conn_id)];
}

std::string plan_port_path(int conn_id, const std::string &baseband) {
  for (const path_rewrite &r : PLAN_REWRITES) {
    if (baseband == r.baseband && conn_id >= r.first && conn_id <= r.last) {
      // Under "exo" port 20 becomes 0 + 20 - 18 = 2, hence /dev/hsicctl2 in place of
      // /dev/sdioctl2.
      return r.prefix + std::to_string(r.start + conn_id - r.first);
    }
  }
  return default_port_path(conn_id);
}

// The two are simply joined, so platform_path must begin with a slash: "/tmp/r" and "/dev/x" give
// "/tmp/r/dev/x".
std::string root_path(const std::string &dir, const std::string &platform_path) {
  return dir + platform_path;
}

std::string layout_baseband(const root_layout &layout) {
  std::string value;
  for (const auto &kv : layout.props) {
    // The loop goes on after a match: when the property is given twice, the last value counts.
    if (kv.first == "ro.baseband") value = kv.second;
  }
  return value;
}

bool build_root(const root_layout &layout, const std::string &mount_dir, std::string *err) {
  const std::string &dir = layout.dir;
  if (!make_dirs(dir, err)) return false;
  for (const char *sub : {"tavo_radio", "tavo_audio", "tavo_bluetooth", "tavo_gps"}) {
    if (!make_dirs(root_path(dir, std::string("/dev/socket/") + sub), err)) return false;
  }
  if (layout.wake_lock_files) {
    if (!write_file(root_path(dir, WAKE_LOCK_PATH), "", err) ||
        !write_file(root_path(dir, WAKE_UNLOCK_PATH), "", err)) {
      return false;
    }
  }
  if (layout.timeout_files) {
    if (!write_file(root_path(dir, OBC_TIMEOUT_PATH), "", err) ||
        !write_file(root_path(dir, HSIC_TIMEOUT_PATH), "", err)) {
      return false;
    }
  }
  // A list that is set but empty still gets its file; none is written when it is not set.
  if (layout.exclusion && !write_file(root_path(dir, EXCLUSION_PATH), *layout.exclusion, err)) {
    return false;
  }
  std::string props;
  for (const auto &kv : layout.props) props += kv.first + "=" + kv.second + "\n";
  if (!write_file(root_path(dir, PROP_PATH), props, err)) return false;

  const std::string baseband = layout_baseband(layout);
  for (const port_layout &p : layout.ports) {
    if (p.conn_id < 0 || p.conn_id >= PORT_COUNT) {
      *err = "bad port " + std::to_string(p.conn_id);
      return false;
    }
    if (p.conn_id == PROXY_PORT) continue;  // the proxy stand-in makes its socket itself
    std::string link =
        root_path(dir, p.path.empty() ? plan_port_path(p.conn_id, baseband) : p.path);
    if (!make_dirs(parent_of(link), err)) return false;
    // symlink fails on a path that exists, so the link of an earlier build goes first. A missing
    // link is no error, and anything unlink could not remove makes symlink fail.
    unlink(link.c_str());
    // symlink does not check its target, so the mount need not be up yet when the root is built.
    std::string target = mount_dir + "/" + fuse_ports::file_name(p.conn_id);
    if (symlink(target.c_str(), link.c_str()) != 0) {
      *err = "symlink " + link + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tavo_emu
