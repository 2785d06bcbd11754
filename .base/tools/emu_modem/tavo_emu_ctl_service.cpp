// The emulated modem's control service: how a modem answers control requests.
#include "tavo_emu_ctl_service.h"

#include <cstddef>
#include <iterator>

#include "util/tav_util_wire.h"

namespace tavo_emu {

namespace {

// Answers the control requests written on a port from per-port state guarded by one mutex. Bytes
// enter through on_written, which cuts them into frames, lets answer change the port's state and
// build the reply items, and sends the replies after unlocking, or keeps them while the port is on
// hold. set_hold and release_held send what was kept. A reset drops the grants and the kept
// replies, and its end is announced with a SYNC indication.
constexpr uint8_t ITEM_ARG = 0x01;
constexpr uint8_t ITEM_LINK_PROTOCOL = 0x10;

// The result points into items, so it is valid only while that vector stays unchanged. Of two
// items with the same type the first one wins.
const tlv_item *find_item(const std::vector<tlv_item> &items, uint8_t type) {
  for (const tlv_item &t : items) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

bytes failure(uint16_t error) { return make_result_tlv(1, error); }

bytes version_list() {
  // One count byte, then five bytes per entry: service, major and minor, the last two
  // little-endian. The entry {227, 1, 2} becomes E3 01 00 02 00.
  bytes v(1 + 5 * CTL_VERSIONS.size());
  v[0] = static_cast<uint8_t>(CTL_VERSIONS.size());
  for (size_t i = 0; i < CTL_VERSIONS.size(); ++i) {
    uint8_t *e = &v[1 + 5 * i];
    e[0] = CTL_VERSIONS[i].service;
    put_le16(e + 1, CTL_VERSIONS[i].major);
    put_le16(e + 3, CTL_VERSIONS[i].minor);
  }
  return v;
}

}  // namespace

ctl_service::ctl_service(sender send) : send_(std::move(send)) {}

bytes ctl_service::answer(port_state &p, const ctl_msg &req) {
  std::vector<tlv_item> items;
  // Checked before the message id, so a broken item area is reported as malformed even for an
  // unsupported request, and no state has changed yet.
  if (!parse_tlvs(req.items, &items)) return failure(CTL_ERR_MALFORMED);
  const tlv_item *arg = find_item(items, ITEM_ARG);
  bytes out = make_result_tlv(0, 0);
  auto append = [&out](const bytes &b) { out.insert(out.end(), b.begin(), b.end()); };

  switch (req.msg_id) {
    case CTL_SYNC:
      // Only the grants go; next_id stays. After ids 1 and 2 were granted and forgotten, the next
      // grant is 3.
      if (p.forget_on_sync) p.granted.clear();
      return out;
    case CTL_REG_PWR_SAVE_MODE:
    case CTL_CONFIG_PWR_SAVE:
      return out;
    case CTL_SET_PWR_SAVE_MODE:
      if (arg != nullptr && arg->value.size() >= 4) p.pwr_save_mode = get_le32(arg->value.data());
      return out;
    case CTL_GET_PWR_SAVE_MODE: {
      bytes mode(4);
      put_le32(mode.data(), p.pwr_save_mode);
      append(make_tlv(ITEM_ARG, mode));
      return out;
    }
    case CTL_GET_VERSION_INFO:
      append(make_tlv(ITEM_ARG, version_list()));
      return out;
    case CTL_SET_DATA_FORMAT: {
      const tlv_item *link = find_item(items, ITEM_LINK_PROTOCOL);
      // Without a usable item the reply carries two zero bytes; otherwise it repeats the first two
      // bytes of the request's value. Nothing is stored.
      bytes value(2, 0);
      if (link != nullptr && link->value.size() >= 2)
        value.assign(link->value.begin(), link->value.begin() + 2);
      append(make_tlv(ITEM_LINK_PROTOCOL, value));
      return out;
    }
    case CTL_GET_CLIENT_ID: {
      if (arg == nullptr || arg->value.empty()) return failure(CTL_ERR_MISSING_ARG);
      const uint8_t service = arg->value[0];
      // Both lookups create the entry on first use, so a new service starts with an empty set and
      // a counter of 0, which the loop turns into 1.
      std::set<uint8_t> &ids = p.granted[service];
      uint8_t &next = p.next_id[service];
      // Ids count up from 1 and wrap, skipping those in use; 0 and 0xFF are never granted.
      for (int tries = 0; tries < 254; ++tries) {
        // With 254 next and ids 254 and 1 in use, the tries go 254, 1, 2; 2 is granted and next
        // becomes 3. The 254 tries cover ids 1 to 254 once each.
        if (next == 0 || next == 0xFF) next = 1;
        uint8_t id = next++;
        if (ids.insert(id).second) {
          append(make_tlv(ITEM_ARG, {service, id}));
          return out;
        }
      }
      return failure(CTL_ERR_NO_CLIENT_IDS);
    }
    case CTL_RELEASE_CLIENT_ID: {
      if (arg == nullptr || arg->value.size() < 2) return failure(CTL_ERR_MISSING_ARG);
      const uint8_t service = arg->value[0];
      const uint8_t id = arg->value[1];
      auto it = p.granted.find(service);
      // An emptied set stays in the map, and next_id does not move back, so a released id is
      // granted again only after the counter has wrapped round to it.
      if (it == p.granted.end() || it->second.erase(id) == 0) {
        return failure(CTL_ERR_INVALID_CLIENT_ID);
      }
      append(make_tlv(ITEM_ARG, {service, id}));
      return out;
    }
    default:
      return failure(CTL_ERR_NOT_SUPPORTED);
  }
}

void ctl_service::on_written(int port, const bytes &data) {
  if (port < 0 || port >= PORT_COUNT) return;
  // Replies are collected under the lock and sent after it, so a sender that calls back into this
  // service does not block on mu_.
  std::vector<bytes> replies;
  {
    std::lock_guard<std::mutex> lock(mu_);
    port_state &p = ports_[static_cast<size_t>(port)];
    // This drops the whole write, echoed services included, when answers are off or the port is in
    // reset.
    if (!p.auto_on || p.in_reset) return;
    size_t pos = 0;
    frame_view f;
    // The loop ends at the first bytes that are not a whole frame. That remainder is dropped, not
    // kept for the next write.
    while (size_t n = parse_frame(data.data() + pos, data.size() - pos, &f)) {
      pos += n;
      if (f.service == 0) {
        ctl_msg req;
        if (!parse_ctl_msg(f.payload, &req) || req.ctl_flags != CTL_FLAGS_REQUEST) continue;
        replies.push_back(
            make_ctl_frame(CTL_FLAGS_RESPONSE, req.txn_id, req.msg_id, answer(p, req)));
      } else if (echo_.count(f.service) != 0) {
        replies.push_back(make_frame(f.service, f.client_id, f.payload));
      }
    }
    // The hold is looked at only after the requests were answered, so ids are already granted or
    // released while their replies wait.
    if (p.hold) {
      for (bytes &r : replies) p.held.push_back(std::move(r));
      return;
    }
  }
  for (bytes &r : replies) send_(port, std::move(r));
}

void ctl_service::on_reset_started(int port) {
  if (port < 0 || port >= PORT_COUNT) return;
  std::lock_guard<std::mutex> lock(mu_);
  // The id counters, the power save mode and the auto, hold and forget settings survive a reset.
  ports_[static_cast<size_t>(port)].in_reset = true;
  ports_[static_cast<size_t>(port)].granted.clear();
  ports_[static_cast<size_t>(port)].held.clear();
}

void ctl_service::on_reset_cleared(int port) {
  if (port < 0 || port >= PORT_COUNT) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ports_[static_cast<size_t>(port)].in_reset = false;
    // The reset ends even with answers off; only the indication is left out. When sent, it goes
    // out directly, even while the port is on hold.
    if (!ports_[static_cast<size_t>(port)].auto_on) return;
  }
  send_(port, make_ctl_frame(CTL_FLAGS_INDICATION, 0, CTL_SYNC, {}));
}

void ctl_service::set_auto(int port, bool on) {
  if (port < 0 || port >= PORT_COUNT) return;
  std::lock_guard<std::mutex> lock(mu_);
  ports_[static_cast<size_t>(port)].auto_on = on;
}

void ctl_service::set_hold(int port, bool on) {
  if (port < 0 || port >= PORT_COUNT) return;
  std::vector<bytes> release;
  {
    std::lock_guard<std::mutex> lock(mu_);
    port_state &p = ports_[static_cast<size_t>(port)];
    p.hold = on;
    if (!on) release.swap(p.held);
  }
  for (bytes &r : release) send_(port, std::move(r));
}

size_t ctl_service::release_held(int port, size_t n) {
  if (port < 0 || port >= PORT_COUNT) return 0;
  std::vector<bytes> release;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<bytes> &held = ports_[static_cast<size_t>(port)].held;
    // Asking for 5 with 2 waiting sends 2.
    const size_t count = n < held.size() ? n : held.size();
    release.assign(std::make_move_iterator(held.begin()),
                   std::make_move_iterator(held.begin() + static_cast<std::ptrdiff_t>(count)));
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count));
  }
  for (bytes &r : release) send_(port, std::move(r));
  // Moving the frames out leaves the vector's element count unchanged, so this is still the number
  // sent.
  return release.size();
}

void ctl_service::set_forget_on_sync(int port, bool on) {
  if (port < 0 || port >= PORT_COUNT) return;
  std::lock_guard<std::mutex> lock(mu_);
  ports_[static_cast<size_t>(port)].forget_on_sync = on;
}

bool ctl_service::auto_answers(int port) const {
  if (port < 0 || port >= PORT_COUNT) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return ports_[static_cast<size_t>(port)].auto_on;
}

void ctl_service::set_echo(int service, bool on) {
  // Echo applies to all ports. Service 0 is not affected, because on_written takes it as control
  // before it looks at echo_.
  std::lock_guard<std::mutex> lock(mu_);
  if (on) {
    echo_.insert(service);
  } else {
    echo_.erase(service);
  }
}

std::vector<uint8_t> ctl_service::granted(int port, int service) const {
  // The range check comes before the cast to uint8_t, which would turn 256 into service 0.
  if (port < 0 || port >= PORT_COUNT || service < 0 || service > 255) return {};
  std::lock_guard<std::mutex> lock(mu_);
  const port_state &p = ports_[static_cast<size_t>(port)];
  auto it = p.granted.find(static_cast<uint8_t>(service));
  if (it == p.granted.end()) return {};
  return std::vector<uint8_t>(it->second.begin(), it->second.end());
}

std::map<std::pair<int, int>, std::vector<uint8_t>> ctl_service::all_granted() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::pair<int, int>, std::vector<uint8_t>> out;
  for (int port = 0; port < PORT_COUNT; ++port) {
    for (const auto &kv : ports_[static_cast<size_t>(port)].granted) {
      // Services whose ids were all released still have an empty set here and are left out.
      if (!kv.second.empty()) {
        out[{port, kv.first}] = std::vector<uint8_t>(kv.second.begin(), kv.second.end());
      }
    }
  }
  return out;
}

}  // namespace tavo_emu
