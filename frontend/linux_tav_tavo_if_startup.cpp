// Start-up: the handset configuration, the kernel's exclusion list, the port plan of the
// baseband, opening the start-up ports, the port-open time-outs, then the main loop.
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "frontend/linux_tav_tavo_if_clients.h"
#include "frontend/linux_tav_tavo_if_server.h"
#include "frontend/linux_tav_tavo_if_state_dump.h"
#include "platform/tav_diag.h"
#include "platform/tav_platform.h"
#include "platform/tav_platform_tavo_io.h"
#include "platform/tav_platform_tavo_io_proxy.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_conn.h"
#include "util/tav_util_unique_fd.h"

namespace {

constexpr const char *kExclusionFile = "/sys/module/f_wanif/parameters/wanif_ctl_ch";
constexpr const char *kExclusionFileAlt = "/sys/module/wanif/parameters/wanif_ctl_ch";
constexpr const char *kObcTimeoutFile = "/sys/devices/virtual/obcpkt/obccntl0/open_timeout";
constexpr const char *kHsicTimeoutFile = "/sys/devices/virtual/hsicctl/hsicctl0/modem_wait";
constexpr int TAVO_EXCLUSION_TOKEN_MAX = 15;

constexpr int TAVO_WAITED_OPEN_TRIES = 120;
constexpr int TAVO_WAITED_OPEN_PAUSE_MS = 500;

// One rewritten port of a plan.
struct tavo_port_rewrite {
  uint32_t conn_id;
  uint8_t transport;
  const char *path;
};

struct tavo_port_plan {
  std::array<const char *, 2> basebands;  // the baseband values that select the plan
  const tavo_port_rewrite *rewrites;
  size_t rewrite_count;
  int reverse_first;  // -1: no reverse ports
  int reverse_last;
  uint8_t keep_mask;
  const char *closing_message;  // null: none
};

constexpr tavo_port_rewrite kExoRewrites[] = {
    {18, TAVO_TRANSPORT_USB, "/dev/hsicctl0"}, {19, TAVO_TRANSPORT_USB, "/dev/hsicctl1"},
    {20, TAVO_TRANSPORT_USB, "/dev/hsicctl2"}, {21, TAVO_TRANSPORT_USB, "/dev/hsicctl3"},
    {22, TAVO_TRANSPORT_USB, "/dev/hsicctl4"}, {23, TAVO_TRANSPORT_USB, "/dev/hsicctl5"},
    {24, TAVO_TRANSPORT_USB, "/dev/hsicctl6"}, {25, TAVO_TRANSPORT_USB, "/dev/hsicctl7"},
};
constexpr tavo_port_rewrite kDsdaRewrites[] = {
    {18, TAVO_TRANSPORT_USB, "/dev/hsicctl0"},   {19, TAVO_TRANSPORT_USB, "/dev/hsicctl1"},
    {20, TAVO_TRANSPORT_USB, "/dev/hsicctl2"},   {21, TAVO_TRANSPORT_USB, "/dev/hsicctl3"},
    {37, TAVO_TRANSPORT_ZLNK, "/dev/zlnkctl32"}, {38, TAVO_TRANSPORT_ZLNK, "/dev/zlnkctl33"},
};
constexpr tavo_port_rewrite kDsda2Rewrites[] = {
    {18, TAVO_TRANSPORT_USB, "/dev/hsicctl0"},  {19, TAVO_TRANSPORT_USB, "/dev/hsicctl1"},
    {20, TAVO_TRANSPORT_USB, "/dev/hsicctl2"},  {21, TAVO_TRANSPORT_USB, "/dev/hsicctl3"},
    {39, TAVO_TRANSPORT_USB, "/dev/hsusbctl0"}, {40, TAVO_TRANSPORT_USB, "/dev/hsusbctl1"},
    {41, TAVO_TRANSPORT_USB, "/dev/hsusbctl2"}, {42, TAVO_TRANSPORT_USB, "/dev/hsusbctl3"},
};
constexpr tavo_port_rewrite kSglteRewrites[] = {
    {37, TAVO_TRANSPORT_ZLNK, "/dev/zlnkctl32"},
    {38, TAVO_TRANSPORT_ZLNK, "/dev/zlnkctl33"},
};

constexpr std::array<tavo_port_plan, 6> kPortPlans = {{
    {{"zep", nullptr}, nullptr, 0, 9, 17, TAVO_TRANSPORT_OBC, nullptr},
    {{"csfb", nullptr}, nullptr, 0, -1, -1, TAVO_TRANSPORT_SDIO, nullptr},
    {{"exo", nullptr},
     kExoRewrites,
     std::size(kExoRewrites),
     26,
     34,
     TAVO_TRANSPORT_USB,
     "tavod: Enabled USB transport on EXO ports\n"},
    {{"dsda", "sglte2"},
     kDsdaRewrites,
     std::size(kDsdaRewrites),
     -1,
     -1,
     TAVO_TRANSPORT_USB | TAVO_TRANSPORT_ZLNK,
     "tavod: Enabled ZLNK/USB transport on TUV/EXO ports\n"},
    {{"dsda2", nullptr},
     kDsda2Rewrites,
     std::size(kDsda2Rewrites),
     -1,
     -1,
     TAVO_TRANSPORT_USB,
     "tavod: Enabled HSIC/USB transport on EXO/EXO2 ports\n"},
    {{"sglte", nullptr},
     kSglteRewrites,
     std::size(kSglteRewrites),
     -1,
     -1,
     TAVO_TRANSPORT_OBC | TAVO_TRANSPORT_ZLNK,
     "tavod: Enabled ZLNK transport on TUV port\n"},
}};

// Ports that start-up waits for, by baseband; every other baseband waits for port 0 only.
struct tavo_wait_rule {
  std::array<const char *, 2> basebands;
  std::array<int, 3> conn_ids;  // -1: unused
};

constexpr std::array<tavo_wait_rule, 5> kWaitRules = {{
    {{"csfb", "svlte2a"}, {0, 18, -1}},
    {{"sglte", nullptr}, {0, 37, -1}},
    {{"dsda", "sglte2"}, {0, 18, 37}},
    {{"dsda2", nullptr}, {0, 18, 39}},
    {{"exo", nullptr}, {0, 18, -1}},
}};

constexpr std::array<const char *, 2> kIwlanProperties = {"persist.vendor.data.iwlan.enable",
                                                          "persist.data.iwlan.enable"};

constexpr std::array<const char *, 4> kProxyBasebands = {"csfb", "svlte2a", "sglte", "sglte2"};

bool tavo_baseband_is(const std::array<const char *, 2> &names, const char *baseband) {
  for (const char *name : names) {
    if (name != nullptr && std::strcmp(name, baseband) == 0) return true;
  }
  return false;
}

bool tavo_port_waited(uint32_t conn_id, const char *baseband) {
  for (const tavo_wait_rule &rule : kWaitRules) {
    if (!tavo_baseband_is(rule.basebands, baseband)) continue;
    for (int id : rule.conn_ids) {
      if (id >= 0 && static_cast<uint32_t>(id) == conn_id) return true;
    }
    return false;
  }
  return conn_id == 0;
}

void tavo_sleep_ms(int ms) {
  timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool tavo_is_token_char(int c) { return std::isalnum(c) != 0 || c == '_'; }

// Excludes every port whose name is token.
void tavo_apply_exclusion_token(const char *token) {
  TAV_LOG_INFO("tavod: linux_tav_read_sysfs_config: data control port %s found in cfg file", token);
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) {
    const tavo_port_info port = linux_tav_tavo_io_port_info(conn_id);
    if (std::strcmp(port.device, token) == 0) {
      linux_tav_tavo_io_set_port_enabled(conn_id, false);
      TAV_LOG_INFO("tavod: linux_tav_read_sysfs_config: tav conn id %d will not be used ",
                   port.conn_id);
    }
  }
}

// Reads one byte; false at the end of the file or on a read error, which is logged: the
// list then ends where the error came, and the ports it did not reach are not excluded.
bool tavo_read_byte(int fd, int *c) {
  unsigned char byte;
  for (;;) {
    ssize_t rc = ::read(fd, &byte, 1);
    if (rc == 1) {
      *c = byte;
      return true;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      const int err = errno;
      TAV_LOG_ERR("tavod: linux_tav_read_sysfs_config: read error, errno=[%d:%s]\n", err,
                  strerror(err));
    }
    return false;
  }
}

bool tavo_write_timeout(const char *which, const char *path, const char *value) {
  tav_platform_mapped_path mapped(path);
  tav_unique_fd fd(::open(mapped.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (std::strcmp(which, "OBC") == 0) {
      TAV_LOG_ERR(
          "linux_tav_tavo_if_configure_port_timeout: failed to open OBC timeout config=%s errno "
          "[%d:%s]",
          path, err, strerror(err));
    } else {
      TAV_LOG_ERR(
          "linux_tav_tavo_if_configure_port_timeout: failed to open HSIC timeout config=%s errno "
          "[%d:%s]",
          path, err, strerror(err));
    }
    return false;
  }
  // The text goes with its terminating NUL.
  const size_t len = std::strlen(value) + 1;
  ssize_t rc = ::write(fd.get(), value, len);
  if (rc != static_cast<ssize_t>(len)) {
    int err = errno;
    if (std::strcmp(which, "OBC") == 0) {
      TAV_LOG_ERR(
          "linux_tav_tavo_if_configure_port_timeout: failed to write OBC config=%s rc=%d, errno "
          "[%d:%s]",
          path, static_cast<int>(rc), err, strerror(err));
    } else {
      TAV_LOG_ERR(
          "linux_tav_tavo_if_configure_port_timeout: failed to write HSIC config=%s rc=%d, errno "
          "[%d:%s]",
          path, static_cast<int>(rc), err, strerror(err));
    }
  }
  return true;
}

void tavo_open_powerup_ports(const char *baseband, bool proxy_expected) {
  for (uint32_t i = 0; i < TAVO_PORT_COUNT; ++i) {
    const tavo_port_info port = linux_tav_tavo_io_port_info(i);
    if (port.conn_id == TAVO_PROXY_CONN_ID && !proxy_expected) {
      TAV_LOG_INFO(
          "tavod:  bypassing opening pipe to tav proxy daemon as tav proxy not supported %d", i);
      continue;
    }
    if (port.enabled != 1 || port.open_at_powerup != 1) {
      TAV_LOG_INFO("tavod:  skipping opening conn_id=%d, enabled=%d, open_at_powerup=%d",
                   port.conn_id, port.enabled, port.open_at_powerup);
      continue;
    }
    const bool wait = tavo_port_waited(port.conn_id, baseband);
    TAV_LOG_INFO("tavod: processing device[%s] connid[%d] transport[0x%x] wait[%d]", port.device,
                 port.conn_id, port.transport, wait ? 1 : 0);
    if (!wait) {
      if (tav_tavo_open_connection(port.conn_id) == 0) {
        TAV_LOG_INFO("tavod:  successfully opened tav conn id %d", port.conn_id);
      } else {
        TAV_LOG_ERR("tavod:  Opening connection for WANIF%d failed\n", port.conn_id);
      }
      continue;
    }
    for (int attempt = 0; attempt < TAVO_WAITED_OPEN_TRIES; ++attempt) {
      linux_tav_tavo_if_configure_port_timeout(0);
      if (tav_tavo_open_connection(port.conn_id) == 0) {
        TAV_LOG_INFO("tavod:  successfully opened tav conn id %d", port.conn_id);
        tavo_sleep_ms(TAVO_WAITED_OPEN_PAUSE_MS);
        break;
      }
      TAV_LOG_ERR(
          "tavod:  opening connection for WANIF%d failed on attempt %d, Waiting %d milliseconds "
          "before retry\n",
          port.conn_id, attempt, TAVO_WAITED_OPEN_PAUSE_MS);
      tavo_sleep_ms(TAVO_WAITED_OPEN_PAUSE_MS);
    }
  }
}

// The descriptors that start-up opens (ports, wake-lock files, log files, pipes,
// listeners) are the daemon's for its whole life. They are kept above the numbers that
// client connections may use (0..50): while start-up runs, every free number below
// TAVO_OWN_FD_BASE holds a placeholder, so each descriptor opened meanwhile, on any thread,
// gets a number above; the placeholders go before the main loop. Only when the descriptor
// limit leaves room enough above the base; otherwise start-up's descriptors are numbered as
// they come.
constexpr int TAVO_OWN_FD_BASE = TAVO_IO_FD_FLOOR;
static_assert(TAVO_OWN_FD_BASE > TAVO_MAX_CLIENT_FD, "own descriptors above the clients'");
constexpr rlim_t TAVO_OWN_FD_ROOM = 192;

class tavo_low_fd_reservation {
 public:
  tavo_low_fd_reservation() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        limit.rlim_cur < TAVO_OWN_FD_BASE + TAVO_OWN_FD_ROOM)
      return;
    const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (placeholder < 0) {
      const int err = errno;
      TAV_LOG_ERR("tavod: unable to open /dev/null to hold the low descriptors, errno=[%d:%s]\n",
                  err, strerror(err));
      return;
    }
    if (placeholder < TAVO_OWN_FD_BASE) held_[placeholder] = true;
    for (int fd = 0; fd < TAVO_OWN_FD_BASE; ++fd) {
      if (held_[fd] || ::fcntl(fd, F_GETFD) >= 0) continue;
      // The lowest free number at or above fd: fd itself, unless it was taken meanwhile.
      const int got = ::fcntl(placeholder, F_DUPFD_CLOEXEC, fd);
      if (got == fd) {
        held_[fd] = true;
      } else if (got >= 0) {
        ::close(got);
      }
    }
    if (placeholder >= TAVO_OWN_FD_BASE) ::close(placeholder);
  }
  ~tavo_low_fd_reservation() { release(); }
  tavo_low_fd_reservation(const tavo_low_fd_reservation &) = delete;
  tavo_low_fd_reservation &operator=(const tavo_low_fd_reservation &) = delete;

  void release() {
    for (int fd = 0; fd < TAVO_OWN_FD_BASE; ++fd) {
      if (held_[fd]) ::close(fd);
      held_[fd] = false;
    }
  }

 private:
  bool held_[TAVO_OWN_FD_BASE] = {};
};

// "1", or any value that begins with "true" in any case, asks for traffic hex dumps.
bool tavo_property_asks(const char *value) {
  return std::strcmp(value, "1") == 0 || strncasecmp(value, "true", 4) == 0;
}

}  // namespace

void linux_tav_read_sysfs_config() {
  tav_platform_mapped_path first(kExclusionFile);
  tav_unique_fd fd(::open(first.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    TAV_LOG_ERR("tavod: linux_tav_read_sysfs_config: couldn't open file %s", kExclusionFile);
    tav_platform_mapped_path second(kExclusionFileAlt);
    fd.reset(::open(second.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      TAV_LOG_ERR("tavod: linux_tav_read_sysfs_config: couldn't open %s", kExclusionFileAlt);
      return;
    }
  }

  // Tokens of up to 15 name characters; one separator between tokens, two in a row (or the
  // end of the file before a new token) end the list. A token that the end of the file
  // completes is applied too.
  for (;;) {
    char token[TAVO_EXCLUSION_TOKEN_MAX + 1] = {};
    int len = 0;
    int c;
    bool more = true;
    for (;;) {
      if (!tavo_read_byte(fd.get(), &c)) {
        more = false;
        break;
      }
      if (!tavo_is_token_char(c)) break;
      token[len++] = static_cast<char>(c);
      if (len == TAVO_EXCLUSION_TOKEN_MAX) {
        int discarded;
        if (!tavo_read_byte(fd.get(), &discarded)) more = false;
        break;
      }
    }
    if (len == 0) break;
    tavo_apply_exclusion_token(token);
    if (!more) break;
  }
  TAV_LOG_INFO("tavod: linux_tav_read_sysfs_config: no more data control ports found in cfg file");
  TAV_LOG_INFO("tavod: linux_tav_read_sysfs_config: successfully configured tav connection ids");
}

void linux_tav_tavo_if_configure_ports(const char *baseband, bool iwlan_enabled) {
  const tavo_port_plan *plan = nullptr;
  for (const tavo_port_plan &candidate : kPortPlans) {
    if (tavo_baseband_is(candidate.basebands, baseband)) {
      plan = &candidate;
      break;
    }
  }
  if (plan == nullptr) return;

  for (size_t k = 0; k < plan->rewrite_count; ++k) {
    const tavo_port_rewrite &rewrite = plan->rewrites[k];
    linux_tav_tavo_io_set_port(rewrite.conn_id, rewrite.transport, rewrite.path);
  }
  for (int i = 0; i < static_cast<int>(TAVO_PORT_COUNT); ++i) {
    const tavo_port_info port = linux_tav_tavo_io_port_info(static_cast<uint32_t>(i));
    if (plan->reverse_first >= 0 && i >= plan->reverse_first && i <= plan->reverse_last) {
      if (iwlan_enabled) {
        TAV_LOG_INFO("tavod:  Enable reverse port %d\n", i);
        linux_tav_tavo_io_set_port_enabled(port.conn_id, true);
      } else {
        TAV_LOG_INFO("tavod:  Disable reverse port %d\n", i);
        // No port is open yet and conn_id is the table's: nothing to refuse (and a refusal
        // is logged there).
        (void)tav_tavo_disable_port(port.conn_id, 1);
      }
    }
    if ((port.transport & plan->keep_mask) == 0) {
      TAV_LOG_INFO("tavod:  Disable port %d\n", i);
      linux_tav_tavo_io_set_port_enabled(port.conn_id, false);
      (void)tav_tavo_disable_port(port.conn_id, 1);  // as above
    }
  }
  if (plan->closing_message != nullptr) TAV_LOG_INFO("%s", plan->closing_message);
}

void linux_tav_tavo_if_configure_port_timeout(int mode) {
  const char *obc = mode == 0 ? "20" : "0";
  const char *hsic = mode == 0 ? "60" : "0";
  TAV_LOG_INFO("linux_tav_tavo_if_configure_port_timeout: mode=%d, obc_timeout=%s, hsic_timeout=%s",
               mode, obc, hsic);
  tavo_write_timeout("OBC", kObcTimeoutFile, obc);
  tavo_write_timeout("HSIC", kHsicTimeoutFile, hsic);
}

void linux_tav_tavo_if_main() {
  tavo_low_fd_reservation low_fds;
  tavo_set_thread_state(TAVO_MAIN_THREAD_SLOT, "MAIN_THREAD_POWERUP_INIT");

  // Sends to clients and to the proxy socket pass MSG_NOSIGNAL; a broken pipe anywhere else
  // must not end the daemon either.
  std::signal(SIGPIPE, SIG_IGN);
  linux_tav_tavo_if_install_signal_handler();

  tav_platform_trax_init = static_cast<uint8_t>(diag_service_init(0));
  if (tav_platform_trax_init == 0) TAV_LOG_ERR("tavod:  failed on DIAG init!\n");
  linux_tav_tavo_if_start_signal_thread();

  char baseband[PROPERTY_VALUE_MAX];
  property_get("ro.baseband", baseband, "");
  if (baseband[0] != '\0') TAV_LOG_INFO("tavod: Android baseband property[%s]\n", baseband);
  bool proxy_expected = false;
  for (const char *name : kProxyBasebands) {
    if (std::strcmp(name, baseband) == 0) proxy_expected = true;
  }

  // The vendor-prefixed name first: on a device with separate vendor and platform
  // policies, the daemon may read only vendor properties, and the original name then reads
  // as unset. The first name that has a value decides.
  char iwlan[PROPERTY_VALUE_MAX];
  const char *iwlan_source = nullptr;
  for (const char *name : kIwlanProperties) {
    property_get(name, iwlan, "");
    if (iwlan[0] != '\0') {
      iwlan_source = name;
      break;
    }
  }
  if (iwlan_source != nullptr) {
    TAV_LOG_INFO("tavod: Android iwlan enabled property[%s]\n", iwlan);
    TAV_LOG_INFO("tavod: iwlan setting taken from %s\n", iwlan_source);
  }

  char hexdump[PROPERTY_VALUE_MAX];
  property_get("persist.vendor.tavod.hexdump", hexdump, "");
  tav_diag_set_traffic_dump(tavo_property_asks(hexdump));
  linux_tav_tavo_if_start_capture();

  linux_tav_tavo_if_init_client_table();
  // A frame that waits for the proxy on another thread has the main loop watch its socket.
  linux_tav_tavo_io_set_proxy_wake(tavo_wake_main_loop);
  // The core starts with the record of the ids that an earlier daemon held at the modem. A
  // failure is the port layer's: without its wake-lock files ports are read with no wake
  // lock held, and start-up goes on.
  if (tav_tavo_pwr_up_init(&linux_tav_tavo_if_frontend_ops) != TAVO_RESULT_OK) {
    TAV_LOG_ERR("tavod: power-up init failed: ports are read without wake locks\n");
  }
  // What else an earlier daemon left behind: its socket files.
  linux_tav_tavo_io_remove_stale_proxy_sockets();
  TAV_LOG_INFO("tavod:  tav proxy daemon expected %d", proxy_expected ? 1 : 0);
  linux_tav_read_sysfs_config();
  const bool iwlan_enabled = strncasecmp(iwlan, "true", 4) == 0;
  if (baseband[0] != '\0') linux_tav_tavo_if_configure_ports(baseband, iwlan_enabled);

  tavo_open_powerup_ports(baseband, proxy_expected);

  linux_tav_tavo_if_check_listener_dirs();
  linux_tav_tavo_if_init_listeners();
  linux_tav_tavo_if_configure_port_timeout(1);
  low_fds.release();
  linux_tav_tavo_if_state_dump_ready();
  linux_tav_tavo_if_main_loop();
}
