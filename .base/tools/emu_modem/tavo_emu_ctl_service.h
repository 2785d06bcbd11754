// The emulated modem's control service: answers the daemon's control requests like a modem
// (SYNC, client ids granted per port and service, data format, power save, version list),
// sends the SYNC indication when a port comes back from a reset, and echoes the service
// messages of chosen services back to their client id.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "tavo_emu_frame.h"

namespace tavo_emu {

// Error codes of refused requests (the result item's error when its result is 1).
constexpr uint16_t CTL_ERR_MALFORMED = 0x0001;
constexpr uint16_t CTL_ERR_NO_CLIENT_IDS = 0x0005;
constexpr uint16_t CTL_ERR_MISSING_ARG = 0x0011;
constexpr uint16_t CTL_ERR_INVALID_CLIENT_ID = 0x0022;
constexpr uint16_t CTL_ERR_NOT_SUPPORTED = 0x005E;

struct version_entry {
  uint8_t service;
  uint16_t major;
  uint16_t minor;
};

// The version list that get-version-info answers with.
constexpr std::array<version_entry, 5> CTL_VERSIONS = {
    {{0, 1, 5}, {1, 1, 12}, {2, 1, 7}, {3, 1, 9}, {227, 1, 2}}};

class ctl_service {
 public:
  // Sends one frame to the daemon on a port; called without the service's lock held.
  using sender = std::function<void(int port, bytes frame)>;
  explicit ctl_service(sender send);

  // Bytes the daemon wrote on a port (normally one frame). With the port's answers on,
  // control requests are answered and echoed services' messages returned.
  void on_written(int port, const bytes &data);
  // The modem resets on a port: what it granted there is gone.
  void on_reset_started(int port);
  // The port is back: it sends the SYNC indication (ctl_flags 2, txn_id 0) when answers are on.
  void on_reset_cleared(int port);

  // Automatic answers of a port, on by default. Off, the port says nothing by itself.
  void set_auto(int port, bool on);
  bool auto_answers(int port) const;
  // Holding a port's answers: the requests are answered as usual (ids are granted and
  // released), but the answers wait, in order, until the hold ends. A reset drops them.
  void set_hold(int port, bool on);
  // Sends the oldest n answers that a hold keeps waiting, the hold staying on: a test that
  // calls it now and then plays a modem that answers slowly. Returns how many went.
  size_t release_held(int port, size_t n);
  // Forgetting on SYNC: a SYNC request makes the port forget every id it granted, as some
  // modems do when their peer starts again. Off by default: the ids stay granted.
  void set_forget_on_sync(int port, bool on);
  // Echo: each message of the service for client id C is answered with the same payload to
  // the same service and client id.
  void set_echo(int service, bool on);

  // The client ids granted and not released on a port for a service, in increasing order.
  std::vector<uint8_t> granted(int port, int service) const;
  // Every granted id on every port: {port, service} -> ids.
  std::map<std::pair<int, int>, std::vector<uint8_t>> all_granted() const;

 private:
  struct port_state {
    bool auto_on = true;
    bool in_reset = false;  // a modem in reset answers nothing and grants nothing
    bool hold = false;
    bool forget_on_sync = false;
    std::vector<bytes> held;                       // answers waiting for the hold to end
    std::map<uint8_t, std::set<uint8_t>> granted;  // service -> client ids
    std::map<uint8_t, uint8_t> next_id;            // service -> where the next search starts
    uint32_t pwr_save_mode = 0;
  };

  // Builds the answer to one control request; empty when it gets none. mu_ held.
  bytes answer(port_state &p, const ctl_msg &req);

  sender send_;
  mutable std::mutex mu_;  // guards ports_ and echo_; never held while sending
  std::array<port_state, PORT_COUNT> ports_;
  std::set<int> echo_;
};

}  // namespace tavo_emu
