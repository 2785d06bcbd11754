// The log routine's choice of sink, the thread-state registry with its dump, and the traffic dump
// switch.
#include "platform/tav_diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/tav_diag_sink.h"

namespace {

std::atomic<bool> tav_diag_traffic_dump{false};

}  // namespace

uint8_t tav_platform_trax_init = 0;

std::array<std::atomic<const char *>, TAVO_THREAD_SLOT_COUNT> tavo_thread_state{};

void tav_format_diag_log_msg(char *buf, int size, const char *format, ...) {
  if (buf == nullptr || size <= 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, static_cast<size_t>(size), format, args);
  va_end(args);
}

namespace {

// Appends to a buffer of cap characters and a NUL, dropping what does not fit.
struct tav_diag_text {
  char *buf;
  size_t cap;
  size_t len = 0;
  void put(const char *s, size_t n) {
    if (n > cap - len) n = cap - len;
    std::memcpy(buf + len, s, n);
    len += n;
  }
  void put_number(unsigned long long v, unsigned base, const char *digits) {
    char out[24];
    size_t n = 0;
    do {
      out[sizeof out - 1 - n++] = digits[v % base];
      v /= base;
    } while (v != 0);
    put(out + sizeof out - n, n);
  }
};

}  // namespace

void tav_diag_format_msg(char *buf, int size, const char *format, ...) {
  if (buf == nullptr || size <= 0) return;
  va_list args;
  va_start(args, format);
  // One pass over the format. A conversion that is not one of "diuxXcs%" (a width, a
  // precision, a length) hands the whole message to the C library, from the start, with a
  // copy of the arguments taken before any was read.
  va_list from_start;
  va_copy(from_start, args);
  tav_diag_text out{buf, static_cast<size_t>(size) - 1};
  const char *p = format;
  for (const char *pct; (pct = std::strchr(p, '%')) != nullptr; p = pct + 2) {
    out.put(p, static_cast<size_t>(pct - p));
    switch (pct[1]) {
      case 'd':
      case 'i': {
        const int v = va_arg(args, int);
        if (v < 0) out.put("-", 1);
        out.put_number(
            v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v),
            10, "0123456789");
        break;
      }
      case 'u':
        out.put_number(va_arg(args, unsigned), 10, "0123456789");
        break;
      case 'x':
        out.put_number(va_arg(args, unsigned), 16, "0123456789abcdef");
        break;
      case 'X':
        out.put_number(va_arg(args, unsigned), 16, "0123456789ABCDEF");
        break;
      case 'c': {
        const char c = static_cast<char>(va_arg(args, int));
        out.put(&c, 1);
        break;
      }
      case 's': {
        const char *s = va_arg(args, const char *);
        if (s == nullptr) s = "(null)";
        out.put(s, std::strlen(s));
        break;
      }
      case '%':
        out.put("%", 1);
        break;
      default:
        std::vsnprintf(buf, static_cast<size_t>(size), format, from_start);
        va_end(from_start);
        va_end(args);
        return;
    }
  }
  out.put(p, std::strlen(p));
  buf[out.len] = '\0';
  va_end(from_start);
  va_end(args);
}

void tav_diag_emit(const tav_diag_msg_desc *desc, const char *text) {
  // The flag is read at every call: the sink is chosen once at start-up, but messages
  // logged before that go to the Android log.
  tav_diag_sink_put(tav_platform_trax_init == 1 ? TAV_DIAG_SINK_SERVICE : TAV_DIAG_SINK_ANDROID_LOG,
                    desc, text);
}

void tav_diag_stdout_line(const char *text) {
  tav_diag_sink_put(TAV_DIAG_SINK_STDOUT, nullptr, text);
}

void tavo_set_thread_state(int slot, const char *state) {
  if (slot < 0 || slot >= TAVO_THREAD_SLOT_COUNT) return;
  // "Thread state: conn_id=%d, state=%s", put together by copying: the main thread and every
  // receive thread log it several times per message.
  char text[TAV_DIAG_LOG_BUF_SIZE];
  size_t len = 0;
  auto append = [&](const char *s, size_t n) {
    if (n > sizeof text - 1 - len) n = sizeof text - 1 - len;
    std::memcpy(text + len, s, n);
    len += n;
  };
  static_assert(TAVO_THREAD_SLOT_COUNT <= 100, "a slot number has at most two digits");
  constexpr char kHead[] = "Thread state: conn_id=";
  constexpr char kState[] = ", state=";
  append(kHead, sizeof kHead - 1);
  char digits[2] = {static_cast<char>('0' + slot / 10), static_cast<char>('0' + slot % 10)};
  if (slot < 10) {
    append(digits + 1, 1);
  } else {
    append(digits, 2);
  }
  append(kState, sizeof kState - 1);
  append(state, std::strlen(state));
  text[len] = '\0';
  tav_diag_log_text(TAV_DIAG_LEVEL_INFO, text);
  tavo_thread_state[static_cast<size_t>(slot)].store(state, std::memory_order_relaxed);
}

void tav_diag_dump_thread_states() {
  TAV_LOG_INFO("SIGUSR1 Signal Handler\n");
  for (int slot = 0; slot < TAVO_THREAD_SLOT_COUNT; ++slot) {
    const char *state =
        tavo_thread_state[static_cast<size_t>(slot)].load(std::memory_order_relaxed);
    TAV_LOG_INFO("TAV RX thread on conn_id=%d state=%s", slot,
                 state != nullptr ? state : "UNKNOWN");
  }
}

bool tav_diag_traffic_dump_enabled() {
  return tav_diag_traffic_dump.load(std::memory_order_relaxed);
}

void tav_diag_set_traffic_dump(bool enabled) {
  tav_diag_traffic_dump.store(enabled, std::memory_order_relaxed);
}
