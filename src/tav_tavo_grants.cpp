// The record of granted client ids: its file codec, the in-memory sets that the control
// service's answers keep up to date, the file rewritten after each change, and the give-back
// of what an earlier daemon left when a port opens.
#include "src/tav_tavo_grants.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/tav_diag.h"
#include "platform/tav_platform.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_lock.h"
#include "proto/tav_proto_msg.h"
#include "util/tav_util_tlv.h"
#include "util/tav_util_unique_fd.h"
#include "util/tav_util_wire.h"

namespace {

constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}();
static_assert(kCrcTable[1] == 0x77073096u, "CRC-32 table");

// A port's ids: bit (book index * 256 + client id) in 64-bit words, so that a walk skips
// what is empty. The book's indexes are 1..44.
constexpr size_t TAVO_GRANTS_WORDS = static_cast<size_t>(TAVO_BOOK_KEEP_LIST_COUNT) * 256 / 64;
struct tavo_grant_set {
  std::array<uint64_t, TAVO_GRANTS_WORDS> w{};
  bool test(size_t bit) const { return ((w[bit / 64] >> (bit % 64)) & 1) != 0; }
  void set(size_t bit, bool on) {
    if (on) {
      w[bit / 64] |= uint64_t{1} << (bit % 64);
    } else {
      w[bit / 64] &= ~(uint64_t{1} << (bit % 64));
    }
  }
  bool none() const {
    for (uint64_t word : w) {
      if (word != 0) return false;
    }
    return true;
  }
  void clear() { w.fill(0); }
  // Takes every id of other off this set.
  void remove(const tavo_grant_set &other) {
    for (size_t i = 0; i < w.size(); ++i) w[i] &= ~other.w[i];
  }
};

constexpr size_t tavo_grant_bit(int index, uint8_t client_id) {
  return static_cast<size_t>(index) * 256 + client_id;
}

// The services the book keeps, and so the only ones the record holds: 1..43 and 227. Their
// book index, or TAVO_GRANT_NOT_KEPT.
constexpr int TAVO_GRANT_NOT_KEPT = -1;
int tavo_grant_index(uint32_t service_id) {
  if (service_id > 0xFF) return TAVO_GRANT_NOT_KEPT;
  const int index = tav_tavo_get_book_keep_srvc_id(static_cast<int>(service_id));
  return index >= 1 && index <= TAVO_BOOK_KEEP_SRVC_227 ? index : TAVO_GRANT_NOT_KEPT;
}

// Lock order: tavo_grants_file_mutex, then tavo_grants_mutex; both come after every lock of
// src/tav_tavo_lock.h that a caller may hold (the reset step holds tavo_reset_mutex), and
// nothing but the log routine is called under them.
//
// Plain. Guards the sets and their generation. Held only to change or copy them.
tav_mutex tavo_grants_mutex{TAV_LOCK_RANK_GRANTS, "tavo_grants_mutex"};
std::array<tavo_grant_set, TAVO_PORT_COUNT> tavo_grants_live TAV_GUARDED_BY(tavo_grants_mutex);
// What the last daemon left on each port and this one has not given back yet (also in live).
std::array<tavo_grant_set, TAVO_PORT_COUNT> tavo_grants_left TAV_GUARDED_BY(tavo_grants_mutex);
uint64_t tavo_grants_generation TAV_GUARDED_BY(tavo_grants_mutex) = 0;

// Plain. Guards the record's directory and which generation the file holds; held around one
// rewrite of the file (a few hundred bytes on tmpfs), so that rewrites are whole and in order.
tav_mutex tavo_grants_file_mutex TAV_ACQUIRED_BEFORE(tavo_grants_mutex){TAV_LOCK_RANK_GRANTS_FILE,
                                                                        "tavo_grants_file_mutex"};
tav_unique_fd tavo_grants_dir TAV_GUARDED_BY(tavo_grants_file_mutex);
uint64_t tavo_grants_written TAV_GUARDED_BY(tavo_grants_file_mutex) = 0;

// Calls fn with each id of one port's set, service by service, each in increasing order.
template <typename F>
void tavo_grants_walk(uint32_t conn_id, const tavo_grant_set &s, F fn) {
  for (size_t word = 0; word < s.w.size(); ++word) {
    for (uint64_t bits = s.w[word]; bits != 0; bits &= bits - 1) {
      const size_t bit = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      const int index = static_cast<int>(bit / 256);
      fn(tav_tavo_grant{static_cast<uint8_t>(conn_id),
                        static_cast<uint8_t>(tav_tavo_book_index_srvc_id(index)),
                        static_cast<uint8_t>(bit % 256)});
    }
  }
}

// Appends the ids of one port's set, in the walk's order.
void tavo_grants_collect(uint32_t conn_id, const tavo_grant_set &s,
                         std::vector<tav_tavo_grant> *out) {
  tavo_grants_walk(conn_id, s, [out](const tav_tavo_grant &g) { out->push_back(g); });
}

void tavo_grants_collect_all(const std::array<tavo_grant_set, TAVO_PORT_COUNT> &sets,
                             std::vector<tav_tavo_grant> *out) {
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id)
    tavo_grants_collect(conn_id, sets[conn_id], out);
}

size_t tavo_grants_image_size(size_t count) {
  return TAVO_GRANTS_HDR_SIZE + count * TAVO_GRANTS_ENTRY_SIZE + TAVO_GRANTS_CRC_SIZE;
}

void tavo_grants_put_header(uint8_t *p, size_t count) {
  put_le32(p, TAVO_GRANTS_MAGIC);
  put_le16(p + 4, TAVO_GRANTS_VERSION);
  put_le16(p + 6, 0);
  put_le32(p + 8, static_cast<uint32_t>(count));
}

void tavo_grants_put_entry(uint8_t *p, const tav_tavo_grant &g) {
  p[0] = g.conn_id;
  p[1] = g.service_id;
  p[2] = g.client_id;
}

// The image of every port's set, in one buffer of its own; null when the buffer cannot be
// had. No other allocation: a rewrite that runs out of memory fails, it does not end the
// daemon between a grant and its record.
std::unique_ptr<uint8_t[]> tavo_grants_image(
    const std::array<tavo_grant_set, TAVO_PORT_COUNT> &sets, size_t *size) {
  size_t count = 0;
  for (const tavo_grant_set &set : sets) {
    for (uint64_t word : set.w) count += static_cast<size_t>(__builtin_popcountll(word));
  }
  *size = tavo_grants_image_size(count);
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[*size]);
  if (image == nullptr) return image;
  tavo_grants_put_header(image.get(), count);
  uint8_t *p = image.get() + TAVO_GRANTS_HDR_SIZE;
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) {
    tavo_grants_walk(conn_id, sets[conn_id], [&p](const tav_tavo_grant &g) {
      tavo_grants_put_entry(p, g);
      p += TAVO_GRANTS_ENTRY_SIZE;
    });
  }
  put_le32(p, tav_tavo_grants_crc32(image.get(), *size - TAVO_GRANTS_CRC_SIZE));
  return image;
}

bool tavo_write_all(int fd, const uint8_t *data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the record as it stands at generation `upto` or later, unless the file holds that
// already. The new content goes to a file of its own that then replaces the record by a
// rename, so a daemon killed at any instant leaves the old record or the new one. There is
// no fsync: the directory is tmpfs and the record is not meant to outlive the boot; after a
// power loss on a disk-backed host root a torn file is caught by its size and checksum.
void tavo_grants_flush(uint64_t upto) TAV_EXCLUDES(tavo_grants_file_mutex, tavo_grants_mutex) {
  // The rewrite runs under the file's own mutex alone.
  tav_lock_assert_none_before(TAV_LOCK_RANK_GRANTS_FILE, "rewriting the grants record");
  tav_lock_guard file(&tavo_grants_file_mutex);
  if (!tavo_grants_dir.valid() || tavo_grants_written >= upto) return;
  uint64_t generation;
  size_t image_size = 0;
  std::unique_ptr<uint8_t[]> image;
  {
    tav_lock_guard g(&tavo_grants_mutex);
    generation = tavo_grants_generation;
    image = tavo_grants_image(tavo_grants_live, &image_size);
  }
  if (image == nullptr) {
    // The file keeps the last record; the next change writes it again.
    TAV_LOG_ERR("tav_tavo_grants: unable to write %s, out of memory for %zu bytes\n",
                TAVO_GRANTS_NEW_FILE, image_size);
    return;
  }
  const int dir = tavo_grants_dir.get();
  // Whatever a killed daemon (or anybody) left under the new file's name goes first, and the
  // file is made afresh: an open of a FIFO there would block for good.
  struct stat st;
  if (::fstatat(dir, TAVO_GRANTS_NEW_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      TAV_LOG_ERR("tav_tavo_grants: %s is not a regular file, removed\n", TAVO_GRANTS_NEW_FILE);
    }
    ::unlinkat(dir, TAVO_GRANTS_NEW_FILE, 0);
  }
  tav_unique_fd fd(::openat(dir, TAVO_GRANTS_NEW_FILE,
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                            0600));
  if (!fd.valid()) {
    const int err = errno;
    TAV_LOG_ERR("tav_tavo_grants: unable to write %s, errno=[%d:%s]\n", TAVO_GRANTS_NEW_FILE, err,
                strerror(err));
    return;
  }
  if (!tavo_write_all(fd.get(), image.get(), image_size)) {
    const int err = errno;
    TAV_LOG_ERR("tav_tavo_grants: unable to write %s, errno=[%d:%s]\n", TAVO_GRANTS_NEW_FILE, err,
                strerror(err));
    ::unlinkat(dir, TAVO_GRANTS_NEW_FILE, 0);
    return;
  }
  fd.reset();
  if (::renameat(dir, TAVO_GRANTS_NEW_FILE, dir, TAVO_GRANTS_FILE) != 0) {
    const int err = errno;
    TAV_LOG_ERR("tav_tavo_grants: unable to replace %s, errno=[%d:%s]\n", TAVO_GRANTS_FILE, err,
                strerror(err));
    return;
  }
  tavo_grants_written = generation;
}

// Opens the record's directory, making it when it is missing. It must be a directory of
// this user that nobody else may write to; anything else leaves the record in memory only.
tav_unique_fd tavo_grants_open_dir() {
  tav_platform_mapped_path path(TAVO_GRANTS_DIR);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    TAV_LOG_ERR("tav_tavo_grants: unable to make %s, errno=[%d:%s]\n", path.c_str(), err,
                strerror(err));
    return tav_unique_fd();
  }
  tav_unique_fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    const int err = errno;
    TAV_LOG_ERR("tav_tavo_grants: unable to open %s, errno=[%d:%s]\n", path.c_str(), err,
                strerror(err));
    return tav_unique_fd();
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    TAV_LOG_ERR("tav_tavo_grants: %s is not the daemon's own directory, record not kept\n",
                path.c_str());
    return tav_unique_fd();
  }
  return dir;
}

// Reads the record that the last daemon left in dir into grants. Logs and returns false
// when there is none or it cannot be read.
bool tavo_grants_read(int dir, std::vector<tav_tavo_grant> *grants) {
  // Without blocking: a FIFO put in its place must not hold start-up in the open.
  tav_unique_fd fd(::openat(dir, TAVO_GRANTS_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) {
      TAV_LOG_INFO("tav_tavo_grants: no record of granted client ids\n");
    } else {
      TAV_LOG_ERR(
          "tav_tavo_grants: unable to open the record of granted client ids, "
          "errno=[%d:%s]\n",
          err, strerror(err));
    }
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
    TAV_LOG_ERR("tav_tavo_grants: %s is not a regular file, ignored\n", TAVO_GRANTS_FILE);
    return false;
  }
  if (::fstat(fd.get(), &st) != 0 ||
      static_cast<uint64_t>(st.st_size) > TAVO_GRANTS_MAX_FILE_SIZE) {
    TAV_LOG_ERR("tav_tavo_grants: record of granted client ids corrupt, ignored\n");
    return false;
  }
  std::vector<uint8_t> image(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < image.size()) {
    const ssize_t n = ::read(fd.get(), image.data() + got, image.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const tavo_result rc = tav_tavo_grants_decode(image.data(), got, grants);
  if (rc == TAVO_RESULT_SHORT) {
    TAV_LOG_ERR("tav_tavo_grants: record of granted client ids short (%d bytes), ignored\n",
                static_cast<int>(got));
    return false;
  }
  if (rc != TAVO_RESULT_OK) {
    TAV_LOG_ERR("tav_tavo_grants: record of granted client ids corrupt, ignored\n");
    return false;
  }
  return true;
}

uint64_t tavo_grants_change(uint32_t conn_id, int index, uint8_t client_id, bool granted)
    TAV_EXCLUDES(tavo_grants_mutex) {
  tav_lock_guard g(&tavo_grants_mutex);
  tavo_grant_set &s = tavo_grants_live[conn_id];
  const size_t bit = tavo_grant_bit(index, client_id);
  if (s.test(bit) == granted) return 0;
  s.set(bit, granted);
  if (!granted) tavo_grants_left[conn_id].set(bit, false);
  return ++tavo_grants_generation;
}

}  // namespace

uint32_t tav_tavo_grants_crc32(const uint8_t *data, size_t len) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void tav_tavo_grants_encode(const std::vector<tav_tavo_grant> &grants, std::vector<uint8_t> *out) {
  out->assign(tavo_grants_image_size(grants.size()), 0);
  uint8_t *p = out->data();
  tavo_grants_put_header(p, grants.size());
  p += TAVO_GRANTS_HDR_SIZE;
  for (const tav_tavo_grant &g : grants) {
    tavo_grants_put_entry(p, g);
    p += TAVO_GRANTS_ENTRY_SIZE;
  }
  put_le32(p, tav_tavo_grants_crc32(out->data(), out->size() - TAVO_GRANTS_CRC_SIZE));
}

tavo_result tav_tavo_grants_decode(const uint8_t *data, size_t len,
                                   std::vector<tav_tavo_grant> *out) {
  out->clear();
  if (data == nullptr || len < TAVO_GRANTS_HDR_SIZE + TAVO_GRANTS_CRC_SIZE) {
    return TAVO_RESULT_SHORT;
  }
  if (get_le32(data) != TAVO_GRANTS_MAGIC || get_le16(data + 4) != TAVO_GRANTS_VERSION ||
      get_le16(data + 6) != 0) {
    return TAVO_RESULT_CORRUPT;
  }
  const uint64_t count = get_le32(data + 8);
  if (count > TAVO_GRANTS_MAX_ENTRIES) return TAVO_RESULT_CORRUPT;
  const uint64_t want =
      TAVO_GRANTS_HDR_SIZE + count * TAVO_GRANTS_ENTRY_SIZE + TAVO_GRANTS_CRC_SIZE;
  if (len < want) return TAVO_RESULT_SHORT;
  if (len > want) return TAVO_RESULT_CORRUPT;
  const size_t body = static_cast<size_t>(want) - TAVO_GRANTS_CRC_SIZE;
  if (get_le32(data + body) != tav_tavo_grants_crc32(data, body)) return TAVO_RESULT_CORRUPT;

  std::vector<tav_tavo_grant> grants;
  grants.reserve(static_cast<size_t>(count));
  for (const uint8_t *p = data + TAVO_GRANTS_HDR_SIZE; p < data + body;
       p += TAVO_GRANTS_ENTRY_SIZE) {
    if (p[0] > TAVO_MAX_CONN_ID || tavo_grant_index(p[1]) < 0 || p[2] == TAVO_FREE_SLOT) {
      return TAVO_RESULT_CORRUPT;
    }
    grants.push_back(tav_tavo_grant{p[0], p[1], p[2]});
  }
  out->swap(grants);
  return TAVO_RESULT_OK;
}

void tav_tavo_grants_start() {
  tav_unique_fd dir = tavo_grants_open_dir();
  if (!dir.valid()) return;
  std::vector<tav_tavo_grant> grants;
  if (tavo_grants_read(dir.get(), &grants)) {
    TAV_LOG_INFO("tav_tavo_grants: record of %d granted client ids read\n",
                 static_cast<int>(grants.size()));
  }
  uint64_t generation;
  {
    tav_lock_guard g(&tavo_grants_mutex);
    for (const tav_tavo_grant &e : grants) {
      const size_t bit = tavo_grant_bit(tavo_grant_index(e.service_id), e.client_id);
      tavo_grants_live[e.conn_id].set(bit, true);
      tavo_grants_left[e.conn_id].set(bit, true);
    }
    generation = ++tavo_grants_generation;
  }
  {
    tav_lock_guard file(&tavo_grants_file_mutex);
    tavo_grants_dir = std::move(dir);
    tavo_grants_written = 0;
  }
  // A record that could not be read is replaced at once by what this daemon knows.
  tavo_grants_flush(generation);
}

void tav_tavo_grants_deinit() {
  {
    tav_lock_guard file(&tavo_grants_file_mutex);
    tavo_grants_dir.reset();
    tavo_grants_written = 0;
  }
  tav_lock_guard g(&tavo_grants_mutex);
  for (tavo_grant_set &s : tavo_grants_live) s.clear();
  for (tavo_grant_set &s : tavo_grants_left) s.clear();
  tavo_grants_generation = 0;
}

void tav_tavo_grants_note_response(uint32_t conn_id, uint16_t ctl_msg_id, uint8_t *items,
                                   int items_len) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  if (ctl_msg_id != TAV_CTL_GET_CLIENT_ID && ctl_msg_id != TAV_CTL_RELEASE_CLIENT_ID) return;
  uint8_t client_id = 0;
  uint32_t service_id = 0;
  if (tav_ctl_read_client_id_tlv(items, items_len, &client_id, &service_id) != TAVO_RESULT_OK)
    return;
  const int index = tavo_grant_index(service_id);
  if (index == TAVO_GRANT_NOT_KEPT || client_id == TAVO_FREE_SLOT) return;
  const uint64_t generation =
      tavo_grants_change(conn_id, index, client_id, ctl_msg_id == TAV_CTL_GET_CLIENT_ID);
  if (generation != 0) tavo_grants_flush(generation);
}

void tav_tavo_grants_unclaimed_response(uint32_t conn_id, uint16_t ctl_msg_id, const uint8_t *items,
                                        int items_len) {
  if (conn_id > TAVO_MAX_CONN_ID || ctl_msg_id != TAV_CTL_GET_CLIENT_ID || items == nullptr) return;
  // The result item is read from a copy: the caller's bytes stay as they are.
  std::vector<uint8_t> copy(items, items + (items_len > 0 ? items_len : 0));
  uint8_t *pos = copy.data();
  int32_t remaining = static_cast<int32_t>(copy.size());
  int32_t error = 0;
  if (tav_util_get_std_result_code(&pos, &remaining, &error) != 0) return;
  uint8_t client_id = 0;
  uint32_t service_id = 0;
  if (tav_ctl_read_client_id_tlv(pos, remaining, &client_id, &service_id) != TAVO_RESULT_OK) return;
  const int index = tavo_grant_index(service_id);
  if (index == TAVO_GRANT_NOT_KEPT || client_id == TAVO_FREE_SLOT) return;
  // A copy of the answer that granted an id a client holds: the id is that client's, and
  // on record already.
  if (tav_tavo_book_id_held(conn_id, static_cast<int>(service_id), client_id)) {
    TAV_LOG_ERR(
        "tav_tavo_grants: client %d of service %d, granted to no request, is held, kept, "
        "conn_id=%d\n",
        client_id, service_id, conn_id);
    return;
  }
  const uint64_t generation = tavo_grants_change(conn_id, index, client_id, true);
  if (generation != 0) tavo_grants_flush(generation);
  TAV_LOG_INFO(
      "tav_tavo_grants: giving back client %d of service %d, granted to no request, "
      "conn_id=%d\n",
      client_id, service_id, conn_id);
  // Nobody waits for this release; each way it ends is logged there, and the id stays on
  // record until the modem answers it.
  (void)tav_ctl_release_client_id(conn_id, service_id, client_id);
}

void tav_tavo_grants_give_back(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  std::vector<tav_tavo_grant> left;
  {
    tav_lock_guard g(&tavo_grants_mutex);
    if (tavo_grants_left[conn_id].none()) return;
    tavo_grants_collect(conn_id, tavo_grants_left[conn_id], &left);
  }
  {
    // From here the release queue owns them: they are given back once, and stay on record
    // until the modem answers their releases.
    tav_lock_guard g(&tavo_grants_mutex);
    tavo_grants_left[conn_id].clear();
  }
  int waiting = 0;
  for (const tav_tavo_grant &e : left) {
    if (tav_ctl_release_client_id(conn_id, e.service_id, e.client_id) == TAVO_RESULT_WAITING)
      ++waiting;
  }
  TAV_LOG_INFO("tav_tavo_grants: gave back %d client ids granted before the restart, conn_id=%d\n",
               static_cast<int>(left.size()), conn_id);
  if (waiting != 0) {
    TAV_LOG_INFO("tav_tavo_grants: %d of them wait for their turn, conn_id=%d\n", waiting, conn_id);
  }
}

void tav_tavo_grants_note_refused_release(uint32_t conn_id, uint32_t service_id,
                                          uint8_t client_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  const int index = tavo_grant_index(service_id);
  if (index == TAVO_GRANT_NOT_KEPT || client_id == TAVO_FREE_SLOT) return;
  const uint64_t generation = tavo_grants_change(conn_id, index, client_id, false);
  if (generation != 0) tavo_grants_flush(generation);
}

void tav_tavo_grants_forget_all() {
  uint64_t generation;
  {
    tav_lock_guard g(&tavo_grants_mutex);
    for (tavo_grant_set &s : tavo_grants_live) s.clear();
    for (tavo_grant_set &s : tavo_grants_left) s.clear();
    generation = ++tavo_grants_generation;
  }
  tavo_grants_flush(generation);
}

void tav_tavo_grants_forget_port(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  uint64_t generation;
  {
    tav_lock_guard g(&tavo_grants_mutex);
    if (tavo_grants_live[conn_id].none()) return;
    tavo_grants_live[conn_id].clear();
    tavo_grants_left[conn_id].clear();
    generation = ++tavo_grants_generation;
  }
  tavo_grants_flush(generation);
}

void tav_tavo_grants_copy(std::vector<tav_tavo_grant> *out) {
  if (out == nullptr) return;
  out->clear();
  tav_lock_guard g(&tavo_grants_mutex);
  tavo_grants_collect_all(tavo_grants_live, out);
}
