// The state dump that SIGUSR2 asks for: gathers what each module exposes of its state (ports
// from the port I/O layer and the multiplexer, client connections from the front end, the
// book, the registry, pending control transactions, totals) and writes it as small
// greppable lines between two marker lines.
#include "frontend/linux_tav_tavo_if_state_dump.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/linux_tav_tavo_if_server.h"
#include "platform/tav_diag.h"
#include "platform/tav_diag_capture.h"
#include "platform/tav_diag_pcapng.h"
#include "platform/tav_diag_recorder.h"
#include "platform/tav_platform.h"
#include "platform/tav_diag_sink.h"
#include "platform/tav_platform_tavo_io.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_reset.h"
#include "src/tav_tavo_rx.h"
#include "util/tav_util_clock.h"
#include "util/tav_util_unique_fd.h"

namespace {

// Answers a state request with a fixed series of sections, written one after another between a
// begin and an end line that carry the same sequence number. A section first copies what its
// module exposes into locals and then logs from that copy, so the text is formatted outside the
// modules. The copies are taken at different moments, so two sections, or two figures in one line,
// can disagree slightly on a busy daemon. A ready flag set at the end of start-up gates the whole
// dump. The recorder section also leaves a pcapng file, and starting the running capture is a
// separate call made at start-up.
std::atomic<bool> tavo_dump_ready{false};
std::atomic<uint64_t> tavo_dump_seq{0};

const char *tavo_dump_transport(uint8_t transport) {
  switch (transport) {
    case TAVO_TRANSPORT_OBC:
      return "OBC";
    case TAVO_TRANSPORT_SDIO:
      return "SDIO";
    case TAVO_TRANSPORT_USB:
      return "USB";
    case TAVO_TRANSPORT_ZLNK:
      return "ZLNK";
    case TAVO_TRANSPORT_ANY:
      return "ANY";
    default:
      return "other";
  }
}

// The names are matched to groups by position, so a new listener needs its name at the same index.
// A larger TAVO_LISTENER_COUNT without a new name would leave a null pointer that the caller
// passes to %s.
const char *tavo_dump_listener(int group) {
  static const char *const kNames[TAVO_LISTENER_COUNT] = {"radio", "audio", "bluetooth", "gps"};
  return group >= 0 && group < TAVO_LISTENER_COUNT ? kNames[group] : "none";
}

// "active", "active,in_reset", ...: the port's status bits by name.
void tavo_dump_status(uint32_t flags, char *buf, size_t size) {
  struct bit {
    uint32_t mask;
    const char *name;
  };
  static const bit kBits[] = {{TAVO_CONN_ACTIVE, "active"},
                              {TAVO_CONN_IN_RESET, "in_reset"},
                              {TAVO_CONN_DISABLED, "disabled"}};
  // The buffer has to be a terminated empty string first, because strncat appends to it and the
  // separator test looks at its first byte.
  buf[0] = '\0';
  for (const bit &b : kBits) {
    if ((flags & b.mask) == 0) continue;
    // The bound of strncat leaves out the terminator, hence the extra 1. The longest result,
    // "active,in_reset,disabled", takes 24 characters plus the terminator and fits the caller's 32
    // bytes.
    if (buf[0] != '\0') std::strncat(buf, ",", size - std::strlen(buf) - 1);
    std::strncat(buf, b.name, size - std::strlen(buf) - 1);
  }
  // Bits outside the table leave no trace, so "none" means that none of the three named bits is
  // set.
  if (buf[0] == '\0') std::snprintf(buf, size, "none");
}

// none, read:<errno>, read:eof, write:<errno>, write:short, poll:<errno>.
void tavo_dump_last_error(const linux_tav_tavo_io_port_view &io, char *buf, size_t size) {
  switch (io.last_error_op) {
    case TAVO_IO_OP_POLL:
      std::snprintf(buf, size, "poll:%d", io.last_error);
      return;
    case TAVO_IO_OP_READ:
      // An errno of 0 still marks a failure here: the operation says which call ended badly, and
      // the zero says that the system gave no error for it.
      if (io.last_error == 0) {
        std::snprintf(buf, size, "read:eof");
      } else {
        std::snprintf(buf, size, "read:%d", io.last_error);
      }
      return;
    case TAVO_IO_OP_WRITE:
      if (io.last_error == 0) {
        std::snprintf(buf, size, "write:short");
      } else {
        std::snprintf(buf, size, "write:%d", io.last_error);
      }
      return;
    default:
      std::snprintf(buf, size, "none");
  }
}

void tavo_dump_ports() {
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) {
    const uint32_t flags = tav_tavo_get_status_flags(conn_id);
    // A port that is not active gets no line at all, so its last error and counts do not show
    // here.
    if ((flags & TAVO_CONN_ACTIVE) == 0) continue;
    linux_tav_tavo_io_port_view io{};
    linux_tav_tavo_io_get_port(conn_id, &io);
    // One struct goes through both getters, receive first and then transmit, and so collects the
    // two halves of the line.
    tav_tavo_port_counts c{};
    tav_tavo_rx_get_counts(conn_id, &c);
    tav_tavo_tx_get_counts(conn_id, &c);
    char status[32];
    tavo_dump_status(flags, status, sizeof status);
    char last_error[24];
    tavo_dump_last_error(io, last_error, sizeof last_error);
    TAV_LOG_INFO(
        "tavod state port conn_id=%u name=%s transport=%s fd=%d status=%s "
        "rx_frames=%" PRIu64 " rx_bytes=%" PRIu64 " tx_frames=%" PRIu64 " tx_bytes=%" PRIu64
        " drop_bad_if=%" PRIu64 " drop_cut=%" PRIu64 " drop_unknown_service=%" PRIu64
        " drop_no_owner=%" PRIu64 " last_error=%s\n",
        conn_id, io.name != nullptr ? io.name : "?", tavo_dump_transport(io.transport), io.fd,
        status, c.rx_frames, c.rx_bytes, c.tx_frames, c.tx_bytes, c.drop_bad_if, c.drop_cut,
        c.drop_unknown_service, c.drop_no_owner, last_error);
  }
}

void tavo_dump_clients() {
  std::vector<linux_tav_tavo_if_client_view> clients;
  // Room for a full client table is set aside before the call, so that many connections fit
  // without the vector growing during the copy.
  clients.reserve(TAVO_CLIENT_TABLE_SIZE);
  linux_tav_tavo_if_get_clients(&clients);
  std::vector<tav_tavo_registry_entry> registry;
  tav_tavo_registry_copy(&registry);
  for (const linux_tav_tavo_if_client_view &c : clients) {
    // A connection is bound to its id by its first frame; before that it shows the id the
    // handshake gave it.
    const bool bound = c.tavo_client_id >= 0;
    const int32_t id = bound ? c.tavo_client_id : c.issued_id;
    const tav_tavo_registry_entry *reg = nullptr;
    for (const tav_tavo_registry_entry &r : registry) {
      // An unbound connection is never matched, so it prints registered=0 and raw_ind=0 even if
      // its issued id stands in the registry. The pointer stays good because the registry copy is
      // not changed after this.
      if (bound && r.tavo_client_id == static_cast<uint32_t>(id)) reg = &r;
    }
    TAV_LOG_INFO(
        "tavod state client fd=%d listener=%s tavo_client_id=%d%s pid=%d uid=%u "
        "registered=%d raw_ind=%u queued_bytes=%zu sent_frames=%" PRIu64 "\n",
        c.fd, tavo_dump_listener(c.group), id, bound ? "" : " unbound", static_cast<int>(c.pid),
        static_cast<unsigned>(c.uid), reg != nullptr ? 1 : 0,
        reg != nullptr ? reg->raw_ind_enabled : 0u, c.queued_bytes, c.sent_frames);
  }
}

void tavo_dump_book() {
  std::vector<tav_tavo_book_entry> book;
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) {
    // One vector serves all ports; emptying it keeps its memory and stops entries of the previous
    // port from being listed under this one.
    book.clear();
    tav_tavo_book_copy(conn_id, &book);
    for (const tav_tavo_book_entry &e : book) {
      // An 8-bit id takes at most three digits and a comma, so four bytes per slot plus the
      // terminator are enough even when all slots are taken.
      char ids[TAVO_SRVC_CLIENT_SLOTS * 4 + 1] = "";
      for (uint8_t id : e.client_ids) {
        if (id == TAVO_FREE_SLOT) continue;
        const size_t used = std::strlen(ids);
        // Appends at the current end of the text. The comma depends on what is already written and
        // not on the slot index, so slots 2, free, 7 give "2,7".
        std::snprintf(ids + used, sizeof ids - used, "%s%u", used == 0 ? "" : ",",
                      static_cast<unsigned>(id));
      }
      TAV_LOG_INFO("tavod state book conn_id=%u service=%u tavo_client_id=%d client_ids=%s\n",
                   conn_id, e.service_id, static_cast<int32_t>(e.tavo_client_id),
                   ids[0] != '\0' ? ids : "none");
    }
  }
}

void tavo_dump_pending() {
  std::vector<tav_ctl_pending_entry> pending;
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) {
    pending.clear();
    tav_ctl_pending_copy(conn_id, &pending);
    // The clock is read after the port's copy. Read before it, a transaction sent in between could
    // show a negative age. Sent at 1000 and read at 1250 gives age_ms=250.
    const int64_t now = tav_util_now_ms();
    for (const tav_ctl_pending_entry &p : pending) {
      char requester[16];
      if (p.has_requester) {
        std::snprintf(requester, sizeof requester, "%d", static_cast<int32_t>(p.tavo_client_id));
      } else {
        std::snprintf(requester, sizeof requester, "none");
      }
      TAV_LOG_INFO(
          "tavod state pending conn_id=%u txn_id=%u ctl_msg_id=0x%02X msg_id=%u "
          "requester=%s expired=%d age_ms=%" PRId64 "\n",
          conn_id, static_cast<unsigned>(p.txn_id), static_cast<unsigned>(p.ctl_msg_id), p.msg_id,
          requester, p.expired ? 1 : 0, now - p.sent_ms);
    }
  }
}

// The releases that wait for their turn: per port and service, lines of at most
// TAVO_RELEASE_IDS_PER_LINE ids (a log line holds 512 bytes).
constexpr size_t TAVO_RELEASE_IDS_PER_LINE = 64;

void tavo_dump_releases() {
  std::vector<tav_ctl_release_entry> waiting;
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) {
    waiting.clear();
    tav_ctl_release_queue_copy(conn_id, &waiting);
    // The loop header has no increment because the inner loop moves i. A pass takes at least one
    // entry, since the first one matches its own service, so the loop ends.
    for (size_t i = 0; i < waiting.size();) {
      const uint32_t service = waiting[i].service_id;
      char ids[TAVO_RELEASE_IDS_PER_LINE * 4 + 1] = "";
      size_t n = 0;
      // Joins neighbouring entries only and keeps the queue's order: services 1, 1, 2, 1 give
      // three lines. With 70 entries in a row for one service, the first line holds 64 ids and the
      // second 6.
      for (;
           i < waiting.size() && waiting[i].service_id == service && n < TAVO_RELEASE_IDS_PER_LINE;
           ++i, ++n) {
        const size_t used = std::strlen(ids);
        std::snprintf(ids + used, sizeof ids - used, "%s%u", n == 0 ? "" : ",",
                      static_cast<unsigned>(waiting[i].client_id));
      }
      TAV_LOG_INFO("tavod state releases conn_id=%u service=%u client_ids=%s\n", conn_id, service,
                   ids);
    }
  }
}

void tavo_dump_totals() {
  linux_tav_tavo_if_totals t{};
  linux_tav_tavo_if_get_totals(&t);
  uint64_t resets = 0;
  uint64_t recoveries = 0;
  // Resets are counted by another module than the connection totals, so they are fetched
  // separately and joined in the one line.
  tav_tavo_reset_get_counts(&resets, &recoveries);
  TAV_LOG_INFO("tavod state totals clients_accepted=%" PRIu64 " refused_no_path=%" PRIu64
               " refused_no_file=%" PRIu64 " refused_not_socket=%" PRIu64
               " refused_not_owner=%" PRIu64 " refused_fd_range=%" PRIu64
               " refused_id_send=%" PRIu64 " refused_no_fd=%" PRIu64 " failed_sends=%" PRIu64
               " closed_slow_frame=%" PRIu64 " closed_full_queue=%" PRIu64 " modem_resets=%" PRIu64
               " modem_recoveries=%" PRIu64 "\n",
               t.accepted, t.refused_no_path, t.refused_no_file, t.refused_not_socket,
               t.refused_not_owner, t.refused_fd_range, t.refused_id_send, t.refused_no_fd,
               t.failed_sends, t.closed_slow_frame, t.closed_full_queue, resets, recoveries);
}

// The output queues' total against its bound, and the per-process limits with the
// processes that were refused.
void tavo_dump_limits() {
  // Takes its own copy of the totals, so these figures can be slightly newer than those in the
  // totals line before them.
  linux_tav_tavo_if_totals t{};
  linux_tav_tavo_if_get_totals(&t);
  TAV_LOG_INFO(
      "tavod state queues queued_bytes=%zu max_bytes=%zu closed_furthest_behind=%" PRIu64 "\n",
      linux_tav_tavo_if_queued_total(), TAVO_CLIENT_OUT_QUEUES_TOTAL_MAX, t.closed_furthest_behind);
  TAV_LOG_INFO("tavod state limits conns_per_process=%d ids_per_process=%d refused_conns=%" PRIu64
               " refused_ids=%" PRIu64 "\n",
               TAVO_MAX_CONNS_PER_PROCESS, TAVO_MAX_IDS_PER_PROCESS, t.refused_process_conns,
               t.refused_process_ids);
  std::vector<linux_tav_tavo_if_refusal_view> refused;
  linux_tav_tavo_if_get_refusals(&refused);
  for (const linux_tav_tavo_if_refusal_view &r : refused) {
    TAV_LOG_INFO("tavod state refused pid=%d conns=%" PRIu64 " ids=%" PRIu64 "\n",
                 static_cast<int>(r.pid), r.connections, r.ids);
  }
}

void tavo_dump_log() {
  tav_diag_sink_stats s{};
  // Read in the middle of the dump: lines dropped after this point show up in the next dump's
  // count.
  tav_diag_sink_get_stats(&s);
  TAV_LOG_INFO("tavod state log dropped_lines=%" PRIu64 " full_waits=%" PRIu64 "\n", s.dropped,
               s.waits);
}

static_assert(TAV_DIAG_REC_STREAM_PORT == TAVO_PROXY_CONN_ID, "the recorder knows the proxy port");

// Where the flight recorder's dumps go, and the file that names the last one.
constexpr char TAVO_DUMP_DIR[] = "/data/vendor/tavod";
constexpr char TAVO_DUMP_LAST[] = "/data/vendor/tavod/tavod-last";

// The recorder line, also left in TAVO_DUMP_LAST for tavo-client's capture command. A file
// that cannot be written is logged, and the last one stays as it was.
void tavo_dump_note_last(const char *line) {
  // The mapped path is what gets opened and renamed; the error line below prints the unmapped
  // name.
  const tav_platform_mapped_path last(TAVO_DUMP_LAST);
  char tmp[TAV_PLATFORM_PATH_MAX + 8];
  // The line goes to a neighbouring ".new" file that is then renamed over the old one, so a reader
  // finds either the old line or the new one, never half of one. The 8 spare bytes hold the
  // suffix.
  std::snprintf(tmp, sizeof tmp, "%s.new", last.c_str());
  tav_unique_fd fd(::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  int err = fd.valid() ? 0 : errno;
  if (err == 0) {
    const size_t len = std::strlen(line);
    const ssize_t n = ::write(fd.get(), line, len);
    // A short write sets no errno, so ENOSPC stands in for it; otherwise the cut file would pass
    // as complete.
    if (n != static_cast<ssize_t>(len)) err = n < 0 ? errno : ENOSPC;
  }
  // A write error may surface only at close, so its result counts too, unless an earlier error is
  // already kept. The release hands the descriptor over, so the destructor does not close it a
  // second time.
  if (fd.valid() && ::close(fd.release()) != 0 && err == 0) err = errno;
  // Reached with a complete file only, which is what keeps the previous one intact after a
  // failure.
  if (err == 0 && ::rename(tmp, last.c_str()) != 0) err = errno;
  if (err == 0) return;
  ::unlink(tmp);
  // Uses the saved err, because the unlink before it may have changed errno.
  TAV_LOG_ERR("tavod: unable to write %s, errno=[%d:%s]\n", TAVO_DUMP_LAST, err, strerror(err));
}

// The ring as one pcapng file named with the dump's sequence number. A file that cannot be
// written costs its one log line (from the writer) and the line here saying so.
void tavo_dump_recorder(uint64_t seq) {
  std::vector<tav_diag_rec_entry> records;
  const uint64_t lost = tav_diag_rec_snapshot(&records);
  tav_pcapng_names names{};
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) {
    linux_tav_tavo_io_port_view io{};
    linux_tav_tavo_io_get_port(conn_id, &io);
    // Names are collected for all ports, active or not, unlike in the port lines.
    names.port[conn_id] = io.name;
  }
  const std::vector<uint8_t> bytes = tav_pcapng_build(records, lost, names);
  char path[TAV_PLATFORM_PATH_MAX];
  // The path buffer is not initialised, so it is read below only when the write succeeded;
  // otherwise the line says file=none.
  const bool written = tav_pcapng_write_file(TAVO_DUMP_DIR, seq, bytes, path, sizeof path) == 0;
  // The 128 extra bytes cover the fixed text and the two counts, about 94 bytes at their longest,
  // on top of a full path.
  char line[TAV_PLATFORM_PATH_MAX + 128];
  std::snprintf(
      line, sizeof line, "tavod state recorder file=%s records=%zu lost=%" PRIu64 " payloads=%d\n",
      written ? path : "none", records.size(), lost, tav_diag_traffic_dump_enabled() ? 1 : 0);
  TAV_LOG_INFO("%s", line);
  // Skipped when no file was written, so the note keeps naming the last recording that was.
  if (written) tavo_dump_note_last(line);
}

// The capture's line, when it runs.
void tavo_dump_capture() {
  tav_diag_capture_stats c{};
  tav_diag_capture_get_stats(&c);
  if (!c.on) return;
  char current[TAV_PLATFORM_PATH_MAX + 32];
  tav_diag_capture_path(c.current, current, sizeof current);
  // Here files= is the fixed size of the ring, while opened= prints the running count held in
  // c.files.
  TAV_LOG_INFO("tavod state capture file=%s files=%u file_bytes=%" PRIu64 " records=%" PRIu64
               " lost=%" PRIu64 " opened=%" PRIu64 "\n",
               current, TAV_DIAG_CAPTURE_FILES, TAV_DIAG_CAPTURE_FILE_BYTES, c.records, c.lost,
               c.files);
}

}  // namespace

void linux_tav_tavo_if_start_capture() {
  char value[PROPERTY_VALUE_MAX];
  property_get("persist.vendor.tavod.capture", value, "");
  // Only the exact value "1" counts. The property wins: once it is set, the environment variable
  // is not looked at, even if the start fails.
  if (std::strcmp(value, "1") == 0) {
    const tav_platform_mapped_path base("/data/vendor/tavod/capture");
    // A capture that cannot start is logged where it fails; the daemon runs on without it.
    (void)tav_diag_capture_start(base.c_str());
    return;
  }
  const char *file = std::getenv("TAVOD_CAPTURE");
  if (file != nullptr && file[0] != '\0') (void)tav_diag_capture_start(file);
}

void linux_tav_tavo_if_state_dump_ready() {
  // The release store pairs with the acquire load in the dump, so a thread that sees true also
  // sees the tables set up before this call.
  tavo_dump_ready.store(true, std::memory_order_release);
}

void linux_tav_tavo_if_dump_state() {
  // The number is taken before the ready check, so a refused request uses one up: if the first
  // comes too early as seq=1, the next dump is seq=2. Relaxed order is enough because only
  // distinct numbers are needed.
  const uint64_t seq = tavo_dump_seq.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!tavo_dump_ready.load(std::memory_order_acquire)) {
    TAV_LOG_INFO("tavod state dump seq=%" PRIu64 " not made: start-up is not finished\n", seq);
    return;
  }
  TAV_LOG_INFO("tavod state dump begin seq=%" PRIu64 "\n", seq);
  tavo_dump_ports();
  tavo_dump_clients();
  tavo_dump_book();
  tavo_dump_pending();
  tavo_dump_releases();
  tavo_dump_totals();
  tavo_dump_limits();
  tavo_dump_log();
  tavo_dump_recorder(seq);
  tavo_dump_capture();
  TAV_LOG_INFO("tavod state dump end seq=%" PRIu64 "\n", seq);
}
