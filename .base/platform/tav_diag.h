// The log routine, its call-site descriptors, the thread-state registry and the traffic
// dump switch: the diagnostics header that every layer of the daemon includes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "util/tav_util_export.h"

constexpr uint32_t TAV_DIAG_LEVEL_ERROR = 8;
constexpr uint32_t TAV_DIAG_LEVEL_INFO = 4;
constexpr uint16_t TAV_DIAG_SUBSYSTEM_ID = 65;
constexpr int TAV_DIAG_LOG_BUF_SIZE = 512;

// Descriptor of one log call site, handed to the diagnostic service with the text.
struct tav_diag_msg_desc {
  uint16_t line;
  uint16_t subsystem_id;
  uint32_t level_mask;
  const char *format;
  const char *file;
};

extern "C" {

// 1 while the diagnostic service is the log sink; set once at start-up.
extern TAV_EXPORT uint8_t tav_platform_trax_init;

// Formats at most size - 1 characters and a NUL into buf; does nothing for a null buf or
// a size of 0 or less.
TAV_EXPORT void tav_format_diag_log_msg(char *buf, int size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

}  // extern "C"

// Formats as tav_format_diag_log_msg does, with the same result; the conversions the
// daemon's messages use (%d, %i, %u, %x, %X, %c, %s, %% with no flags, width, precision or
// length) are done by copying, any other format goes to the C library's formatter.
void tav_diag_format_msg(char *buf, int size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Hands one formatted message to the diagnostic service or, when that is not in use, to
// the Android log, through the log writer's queue once that is open.
void tav_diag_emit(const tav_diag_msg_desc *desc, const char *text);

// Writes one line (text, with its newline) to the daemon's standard output through the log
// writer, so that a standard output that does not drain costs lines, never the caller.
void tav_diag_stdout_line(const char *text);

// The log routine. Every call site owns a constant descriptor with its file and line.
#define tav_diag_log(level, ...)                                                          \
  do {                                                                                    \
    static const tav_diag_msg_desc tav_diag_desc_ = {                                     \
        static_cast<uint16_t>(__LINE__), TAV_DIAG_SUBSYSTEM_ID, (level), "%s", __FILE__}; \
    char tav_diag_buf_[TAV_DIAG_LOG_BUF_SIZE];                                            \
    tav_diag_format_msg(tav_diag_buf_, TAV_DIAG_LOG_BUF_SIZE, __VA_ARGS__);               \
    tav_diag_emit(&tav_diag_desc_, tav_diag_buf_);                                        \
  } while (0)

// The log routine for a message already put together in text (a NUL-terminated string of
// at most TAV_DIAG_LOG_BUF_SIZE - 1 characters): the same descriptor and sink, no formatting.
#define tav_diag_log_text(level, text)                                                    \
  do {                                                                                    \
    static const tav_diag_msg_desc tav_diag_desc_ = {                                     \
        static_cast<uint16_t>(__LINE__), TAV_DIAG_SUBSYSTEM_ID, (level), "%s", __FILE__}; \
    tav_diag_emit(&tav_diag_desc_, (text));                                               \
  } while (0)

#define TAV_LOG_ERR(...) tav_diag_log(TAV_DIAG_LEVEL_ERROR, __VA_ARGS__)
#define TAV_LOG_INFO(...) tav_diag_log(TAV_DIAG_LEVEL_INFO, __VA_ARGS__)

// Thread-state registry: slots 0..47 belong to the ports' receive threads, slot 48 to the
// main thread. Each slot holds a constant state name, or null until its thread reports.
constexpr int TAVO_MAIN_THREAD_SLOT = 48;
constexpr int TAVO_THREAD_SLOT_COUNT = 49;
extern std::array<std::atomic<const char *>, TAVO_THREAD_SLOT_COUNT> tavo_thread_state;

// Logs "Thread state: conn_id=%d, state=%s", then records the state in the slot. The
// state must be a string that lives for the whole process (a literal).
void tavo_set_thread_state(int slot, const char *state);

// Writes the thread-state dump: "SIGUSR1 Signal Handler\n" and one line per slot.
void tav_diag_dump_thread_states();

// Hex dumps of modem traffic may show secrets; they are made only when asked for by the
// property "persist.vendor.tavod.hexdump", read once at start-up.
bool tav_diag_traffic_dump_enabled();
void tav_diag_set_traffic_dump(bool enabled);
