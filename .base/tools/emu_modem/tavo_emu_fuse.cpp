// The FUSE server of the emulated modem's device files: one single-threaded session loop;
// messages for the daemon are handed to parked reads or queued, and polls are woken, directly
// from the thread that delivers them.
#include "tavo_emu_fuse.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavo_emu {

namespace {

// Serves one device-like file per port through a FUSE session. The op_ handlers run on the session
// thread, while deliver and the set_ and wait_ methods may be called from others; they meet in
// each port's state under its mutex. A read or write that cannot finish is parked there, and
// whoever takes it out of the list under the lock must answer it, after unlocking. Poll handles
// are taken out the same way, then notified and destroyed. start mounts and launches the thread;
// stop joins it, answers what is still parked and unmounts.
constexpr fuse_ino_t FIRST_PORT_INO = 2;
constexpr double ATTR_TIMEOUT = 3600.0;

void fill_attr(fuse_ino_t ino, struct stat *st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
  }
}

// Accepts only the plain decimal form: "port7" gives 7, while "port", "port07" and "port7x" are
// refused, so each port has exactly one name. The port is written only on success.
bool parse_port_name(const char *name, int *port) {
  if (std::strncmp(name, "port", 4) != 0) return false;
  const char *p = name + 4;
  if (*p < '0' || *p > '9' || (*p == '0' && p[1] != '\0')) return false;
  int v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Testing after each digit stops a long number before v can overflow.
    if (v >= FILE_PORT_COUNT) return false;
  }
  *port = v;
  return true;
}

}  // namespace

fuse_ports::fuse_ports(hooks h) : hooks_(std::move(h)) {
  for (int i = 0; i < FILE_PORT_COUNT; ++i) {
    ports_[i].owner = this;
    ports_[i].index = i;
  }
}

fuse_ports::~fuse_ports() { stop(); }

fuse_ports *fuse_ports::from_req(fuse_req_t req) {
  // The user data went in as a fuse_stream_state pointer, so it must come out as one before the
  // step to fuse_ports; a void pointer does not adjust the address between the two types.
  return static_cast<fuse_ports *>(static_cast<fuse_stream_state *>(fuse_req_userdata(req)));
}

fuse_ports::dev_port *fuse_ports::port_of(fuse_ino_t ino) {
  // Inode 2 is port 0 and inode 9 is port 7. The root directory also gives null, which the file
  // handlers report as an error.
  if (ino < FIRST_PORT_INO || ino >= FIRST_PORT_INO + FILE_PORT_COUNT) return nullptr;
  return &ports_[ino - FIRST_PORT_INO];
}

// Each failure undoes the steps before it and leaves se_ null, so a later stop does nothing.
bool fuse_ports::start(const std::string &dir, std::string *err) {
  // The table is built once and shared by all instances; the handlers find their own instance
  // through from_req.
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.lookup = op_lookup;
    o.getattr = op_getattr;
    o.readdir = op_readdir;
    o.open = op_open;
    o.release = op_release;
    o.read = op_read;
    o.write = op_write;
    o.poll = op_poll;
    o.ioctl = op_ioctl;
    return o;
  }();

  dir_ = dir;
  int fd = fuse_mount_ports(dir, err);
  if (fd < 0) return false;
  char arg0[] = "tavo_emu";
  char *argv[] = {arg0, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  se_ = fuse_session_new(&args, &ops, sizeof ops, static_cast<fuse_stream_state *>(this));
  fuse_opt_free_args(&args);
  if (se_ == nullptr) {
    *err = "fuse_session_new failed";
    close(fd);
    fuse_unmount_ports(dir);
    return false;
  }
  if (fuse_session_custom_io(se_, &fuse_stream_io(), fd) != 0) {
    *err = "fuse_session_custom_io failed";
    close(fd);
    fuse_session_destroy(se_);
    se_ = nullptr;
    fuse_unmount_ports(dir);
    return false;
  }
  // The stop descriptor must exist before the thread starts, because loop reads it once at its
  // top.
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { loop(); });
  return true;
}

void fuse_ports::loop() {
  // The descriptor is non-blocking: requests are read back to back, and the thread waits in
  // poll, together with the stop descriptor, only when none is pending.
  fuse_buf buf{};
  pollfd fds[2] = {{fuse_session_fd(se_), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
  while (!stopping_.load() && !fuse_session_exited(se_)) {
    int res = fuse_session_receive_buf(se_, &buf);
    if (res == -EINTR) continue;
    if (res == -EAGAIN) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      // The stop descriptor is not read here: its being ready is the whole message.
      if (fds[1].revents != 0) break;
      continue;
    }
    if (res <= 0) break;
    fuse_session_process_buf(se_, &buf);
  }
  // The session allocates this memory on receiving and reuses it for later requests, so it is
  // freed once, when the loop is over.
  std::free(buf.mem);
}

void fuse_ports::stop() {
  if (se_ == nullptr) return;
  stopping_.store(true);
  uint64_t one = 1;
  // Wakes the loop out of its endless poll. Without this the join below could wait for ever, since
  // the flag alone is seen only between requests.
  if (write(stop_fd_.get(), &one, sizeof one) != sizeof one) std::abort();
  // After the join no handler runs, so nothing new can be parked while the lists are emptied
  // below.
  thread_.join();
  for (dev_port &p : ports_) {
    std::deque<parked_read> parked;
    std::deque<parked_read> stalled;
    std::map<uint64_t, fuse_pollhandle *> polls;
    {
      std::lock_guard<std::mutex> lock(p.mu);
      // Set under the same lock as the swaps, so a deliver that comes later from another thread
      // returns without queueing anything.
      p.closed = true;
      parked.swap(p.parked);
      stalled.swap(p.stalled_writes);
      polls.swap(p.polls);
    }
    // These replies need the session, so they come before it is destroyed; they also let the
    // blocked callers go before the unmount.
    for (const parked_read &r : parked) fuse_reply_err(r.req, EIO);
    for (const parked_read &w : stalled) fuse_reply_err(w.req, EIO);
    for (auto &kv : polls) fuse_pollhandle_destroy(kv.second);
  }
  clean_unmount_ = fuse_unmount_ports(dir_);
  fuse_session_destroy(se_);
  se_ = nullptr;
}

void fuse_ports::reply_msg(fuse_req_t req, size_t size, const bytes &msg) {
  // A read smaller than the message gets its first bytes; the rest is lost, as on a
  // message device.
  fuse_reply_buf(req, reinterpret_cast<const char *>(msg.data()), std::min(size, msg.size()));
}

// Takes handles already moved out of a port's map, so it runs without the port's lock. Each handle
// serves for one wake-up; a caller that polls again stores a new one through op_poll.
void fuse_ports::wake_polls(std::map<uint64_t, fuse_pollhandle *> *polls) {
  for (auto &kv : *polls) {
    fuse_lowlevel_notify_poll(kv.second);
    fuse_pollhandle_destroy(kv.second);
  }
  polls->clear();
}

void fuse_ports::deliver(int port, bytes msg) {
  if (port < 0 || port >= FILE_PORT_COUNT) return;
  dev_port &p = ports_[port];
  std::map<uint64_t, fuse_pollhandle *> polls;
  parked_read reader{nullptr, 0};
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.closed) return;
    // The oldest parked read takes the message directly and the queue is skipped. Reads park only
    // when the queue is empty, so the order of messages is kept.
    if (!p.reset && !p.parked.empty()) {
      reader = p.parked.front();
      p.parked.pop_front();
    } else {
      p.queue.push_back(std::move(msg));
      // A message that comes during a reset is queued without a wake-up, since a read would still
      // get ENETRESET.
      if (!p.reset) polls.swap(p.polls);
    }
  }
  // msg was moved away only in the branch that leaves reader.req null, so it is still whole here.
  if (reader.req != nullptr) reply_msg(reader.req, reader.size, msg);
  wake_polls(&polls);
}

// A nonzero err fails each following write and takes precedence over keep. A nonzero keep cuts
// longer writes short. Zero for both restores normal writes.
void fuse_ports::set_write_fault(int port, int err, size_t keep) {
  if (port < 0 || port >= FILE_PORT_COUNT) return;
  dev_port &p = ports_[port];
  std::lock_guard<std::mutex> lock(p.mu);
  p.write_err = err;
  p.write_keep = keep;
}

void fuse_ports::set_write_stall(int port, bool on) {
  if (port < 0 || port >= FILE_PORT_COUNT) return;
  dev_port &p = ports_[port];
  std::deque<parked_read> done;
  std::map<uint64_t, fuse_pollhandle *> polls;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.write_stall = on;
    // The count of refused writes starts again with each call, whichever way the stall is
    // switched.
    p.stall_refused = 0;
    if (!on) {
      done.swap(p.stalled_writes);
      polls.swap(p.polls);
    }
  }
  // Each write reports its full size, because op_write handed its bytes to the hook before parking
  // it.
  for (const parked_read &w : done) fuse_reply_write(w.req, w.size);
  wake_polls(&polls);
}

// Blocking writes count while they are parked, non-blocking ones each time they are refused: one
// parked and two refused satisfy n = 3.
bool fuse_ports::wait_stalled_writes(int port, size_t n, std::chrono::milliseconds timeout) const {
  if (port < 0 || port >= FILE_PORT_COUNT) return false;
  const dev_port &p = ports_[port];
  std::unique_lock<std::mutex> lock(p.mu);
  return p.cv.wait_for(lock, timeout,
                       [&] { return p.stalled_writes.size() + p.stall_refused >= n; });
}

void fuse_ports::set_reset(int port, bool on) {
  if (port < 0 || port >= FILE_PORT_COUNT) return;
  dev_port &p = ports_[port];
  std::map<uint64_t, fuse_pollhandle *> polls;
  std::deque<parked_read> parked;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.closed || p.reset == on) return;
    p.reset = on;
    if (on) {
      // Messages from before the reset are lost; those delivered during it stay for readers
      // afterwards. Stalled writes are left parked.
      p.queue.clear();
      parked.swap(p.parked);
      // A port in reset counts as ready both ways, so waiting polls are woken to run into the
      // error.
      polls.swap(p.polls);
    } else if (!p.queue.empty()) {
      polls.swap(p.polls);
    }
  }
  for (const parked_read &r : parked) fuse_reply_err(r.req, ENETRESET);
  wake_polls(&polls);
}

bool fuse_ports::in_reset(int port) const {
  if (port < 0 || port >= FILE_PORT_COUNT) return false;
  std::lock_guard<std::mutex> lock(ports_[port].mu);
  return ports_[port].reset;
}

size_t fuse_ports::queued(int port) const {
  if (port < 0 || port >= FILE_PORT_COUNT) return 0;
  std::lock_guard<std::mutex> lock(ports_[port].mu);
  return ports_[port].queue.size();
}

bool fuse_ports::wait_parked_reads(int port, size_t n, std::chrono::milliseconds timeout) const {
  if (port < 0 || port >= FILE_PORT_COUNT) return false;
  const dev_port &p = ports_[port];
  std::unique_lock<std::mutex> lock(p.mu);
  return p.cv.wait_for(lock, timeout, [&] { return p.parked.size() >= n; });
}

// A poll counts as armed when op_poll kept its handle, which happens when either direction is not
// ready, not only when there is nothing to read.
bool fuse_ports::wait_poll_armed(int port, std::chrono::milliseconds timeout) const {
  if (port < 0 || port >= FILE_PORT_COUNT) return false;
  const dev_port &p = ports_[port];
  std::unique_lock<std::mutex> lock(p.mu);
  return p.cv.wait_for(lock, timeout, [&] { return !p.polls.empty(); });
}

void fuse_ports::op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  int port;
  if (parent != FUSE_ROOT_ID || !parse_port_name(name, &port)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param e{};
  e.ino = FIRST_PORT_INO + static_cast<fuse_ino_t>(port);
  // Names, inodes and modes do not change, so the kernel may cache them for the full hour.
  e.attr_timeout = ATTR_TIMEOUT;
  e.entry_timeout = ATTR_TIMEOUT;
  fill_attr(e.ino, &e.attr);
  fuse_reply_entry(req, &e);
}

void fuse_ports::op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
  if (ino != FUSE_ROOT_ID && from_req(req)->port_of(ino) == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  fill_attr(ino, &st);
  fuse_reply_attr(req, &st, ATTR_TIMEOUT);
}

void fuse_ports::op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                            fuse_file_info *) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  // Entry i of the listing is ".", "..", then port0..port46; off is the index to resume at.
  std::string out;
  for (int i = static_cast<int>(off); i < FILE_PORT_COUNT + 2; ++i) {
    std::string name = i == 0 ? "." : i == 1 ? ".." : file_name(i - 2);
    struct stat st;
    fill_attr(i < 2 ? FUSE_ROOT_ID : FIRST_PORT_INO + static_cast<fuse_ino_t>(i - 2), &st);
    // With a null buffer the call only tells how much room the entry needs.
    size_t need = fuse_add_direntry(req, nullptr, 0, name.c_str(), nullptr, 0);
    // An entry that does not fit ends this reply, and the next call resumes at its index. Once off
    // is past the last entry the reply is empty, which ends the listing.
    if (out.size() + need > size) break;
    size_t at = out.size();
    out.resize(at + need);
    fuse_add_direntry(req, &out[at], need, name.c_str(), &st, i + 1);
  }
  fuse_reply_buf(req, out.data(), out.size());
}

void fuse_ports::op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  fuse_ports *self = from_req(req);
  dev_port *p = self->port_of(ino);
  if (p == nullptr) {
    fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
    return;
  }
  // Reads and writes go past the page cache, so each one reaches the handlers although fill_attr
  // reports a size of 0.
  fi->direct_io = 1;
  fi->nonseekable = 1;
  fi->keep_cache = 0;
  // The number is unique to this open and keys its poll handle, so closing one descriptor leaves
  // the polls of others alone. Only the session thread counts it up.
  fi->fh = self->next_fh_++;
  if (self->hooks_.on_event) self->hooks_.on_event(p->index, port_event::open);
  fuse_reply_open(req, fi);
}

void fuse_ports::op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  fuse_ports *self = from_req(req);
  dev_port *p = self->port_of(ino);
  if (p != nullptr) {
    fuse_pollhandle *ph = nullptr;
    {
      std::lock_guard<std::mutex> lock(p->mu);
      // The handle may be gone already if a wake-up took it; then that side destroys it.
      auto it = p->polls.find(fi->fh);
      if (it != p->polls.end()) {
        ph = it->second;
        p->polls.erase(it);
      }
    }
    if (ph != nullptr) fuse_pollhandle_destroy(ph);
    if (self->hooks_.on_event) self->hooks_.on_event(p->index, port_event::release);
  }
  fuse_reply_err(req, 0);
}

void fuse_ports::on_interrupt(fuse_req_t req, void *data) {
  // Runs on the server thread. Whoever takes a parked read out of the list answers it: here
  // with EINTR, or the delivering thread with its message.
  auto *p = static_cast<dev_port *>(data);
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    for (auto it = p->parked.begin(); it != p->parked.end(); ++it) {
      if (it->req == req) {
        p->parked.erase(it);
        found = true;
        break;
      }
    }
  }
  // When the read was not found, another thread has taken it and may have freed the request, so
  // req must not be touched.
  if (found) fuse_reply_err(req, EINTR);
}

void fuse_ports::op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t, fuse_file_info *fi) {
  dev_port *p = from_req(req)->port_of(ino);
  if (p == nullptr) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  // The interrupt callback is registered before the read is parked: once parked, another
  // thread may answer and free the request at any moment. An interrupt that came before the
  // registration is seen here; later ones arrive on this thread after this handler returns.
  fuse_req_interrupt_func(req, on_interrupt, p);
  if (fuse_req_interrupted(req)) {
    fuse_reply_err(req, EINTR);
    return;
  }
  bytes msg;
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    // The reset error comes before queued messages.
    if (p->reset) {
      err = ENETRESET;
    } else if (!p->queue.empty()) {
      msg = std::move(p->queue.front());
      p->queue.pop_front();
    } else if ((fi->flags & O_NONBLOCK) != 0) {
      err = EAGAIN;
    } else {
      // No reply is sent now. deliver, set_reset, on_interrupt or stop will take the entry out and
      // answer it.
      p->parked.push_back({req, size});
      p->cv.notify_all();
      return;
    }
  }
  if (err != 0) {
    if (err == ENETRESET && from_req(req)->hooks_.on_event)
      from_req(req)->hooks_.on_event(p->index, port_event::refused_read);
    fuse_reply_err(req, err);
  } else {
    reply_msg(req, size, msg);
  }
}

void fuse_ports::op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t,
                          fuse_file_info *fi) {
  fuse_ports *self = from_req(req);
  dev_port *p = self->port_of(ino);
  if (p == nullptr) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  bool reset;
  int fault_err;
  size_t fault_keep;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    reset = p->reset;
    fault_err = p->write_err;
    fault_keep = p->write_keep;
    // Refused before the hook sees the bytes, so a caller that tries again does not deliver them
    // twice.
    if (!reset && p->write_stall && !p->closed && (fi->flags & O_NONBLOCK) != 0) {
      ++p->stall_refused;
      p->cv.notify_all();
      refused = true;
    }
  }
  if (refused) {
    fuse_reply_err(req, EAGAIN);
    return;
  }
  if (!reset && fault_err != 0) {
    fuse_reply_err(req, fault_err);
    return;
  }
  if (!reset && fault_keep != 0 && fault_keep < size) {
    // With keep 4, a write of 10 reports 4. The hook is not called, so not even those 4 bytes are
    // passed on.
    fuse_reply_write(req, fault_keep);
    return;
  }
  if (reset) {
    if (self->hooks_.on_event) self->hooks_.on_event(p->index, port_event::refused_write);
    fuse_reply_err(req, ENETRESET);
    return;
  }
  // The hook runs without the port's lock, so it may deliver an answer on this same port. It gets
  // a copy, because buf lasts only as long as this handler.
  if (self->hooks_.on_write) {
    const auto *b = reinterpret_cast<const uint8_t *>(buf);
    self->hooks_.on_write(p->index, bytes(b, b + size));
  }
  {
    std::lock_guard<std::mutex> lock(p->mu);
    // The stall is read again, since it may have begun or ended while the hook ran. The bytes have
    // been passed on; only the reply waits, until the stall ends or stop answers it.
    if (p->write_stall && !p->closed) {
      p->stalled_writes.push_back(parked_read{req, size});
      p->cv.notify_all();
      return;
    }
  }
  fuse_reply_write(req, size);
}

void fuse_ports::op_poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi, fuse_pollhandle *ph) {
  dev_port *p = from_req(req)->port_of(ino);
  if (p == nullptr) {
    if (ph != nullptr) fuse_pollhandle_destroy(ph);
    fuse_reply_err(req, EISDIR);
    return;
  }
  // Readable only when a read would not block: a message is queued, or the reset error waits.
  // Writable unless writes are stalled.
  bool readable;
  bool writable;
  fuse_pollhandle *old = nullptr;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    readable = p->reset || !p->queue.empty();
    writable = p->reset || !p->write_stall;
    // The handle is kept even if one direction is ready, because the caller may be waiting for the
    // other.
    if (!(readable && writable) && ph != nullptr) {
      auto it = p->polls.find(fi->fh);
      if (it != p->polls.end()) {
        old = it->second;
        it->second = ph;
      } else {
        p->polls.emplace(fi->fh, ph);
      }
      // Null marks that the map now owns the handle; otherwise it is destroyed below.
      ph = nullptr;
      p->cv.notify_all();
    }
  }
  if (old != nullptr) fuse_pollhandle_destroy(old);
  if (ph != nullptr) fuse_pollhandle_destroy(ph);
  fuse_reply_poll(req,
                  (readable ? POLLIN | POLLRDNORM : 0) | (writable ? POLLOUT | POLLWRNORM : 0));
}

void fuse_ports::op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *,
                          fuse_file_info *, unsigned flags, const void *, size_t, size_t) {
  fuse_ports *self = from_req(req);
  dev_port *p = self->port_of(ino);
  if (p == nullptr || (flags & FUSE_IOCTL_DIR) != 0) {
    fuse_reply_err(req, ENOTTY);
    return;
  }
  // The hook hears of each command on a port, including those refused just below.
  if (self->hooks_.on_ioctl) self->hooks_.on_ioctl(p->index, cmd);
  if (cmd != OBC_PORT_IOCTL) {
    fuse_reply_err(req, ENOTTY);
    return;
  }
  // Nothing is copied back: the caller's argument stays as it was.
  fuse_reply_ioctl(req, 0, nullptr, 0);
}

}  // namespace tavo_emu
