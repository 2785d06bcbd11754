// The log routine's choice of sink, the thread-state registry with its dump, and the traffic dump
// switch.
#include "platform/tav_diag.h"

#include <cstdarg>
#include <cstdio>

#include "platform/tav_diag_sink.h"

namespace {

// Turns log calls into text and passes each message to one of two sinks, and holds small pieces of
// state that several threads share. The log macros format into a stack buffer through
// tav_diag_format_msg and then call tav_diag_emit, which picks the sink per message.
// tavo_set_thread_state builds its own line, logs it through that same path and stores the state
// pointer, which tav_diag_dump_thread_states later reads back. The registry slots and the traffic
// switch are relaxed atomics, so reading them takes no lock.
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

void tav_diag_emit(const tav_diag_msg_desc *desc, const char *text) {
  // The flag is read at every call: the sink is chosen once at start-up, but messages
  // logged before that go to the Android log.
  tav_diag_sink_put(tav_platform_trax_init == 1 ? TAV_DIAG_SINK_SERVICE : TAV_DIAG_SINK_ANDROID_LOG, desc, text);
}

void tavo_set_thread_state(int slot, const char *state) {
  if (slot < 0 || slot >= TAVO_THREAD_SLOT_COUNT) return;
  TAV_LOG_INFO("Thread state: conn_id=%d, state=%s", slot, state);
  tavo_thread_state[static_cast<size_t>(slot)].store(state, std::memory_order_relaxed);
}

void tav_diag_dump_thread_states() {
  TAV_LOG_INFO("SIGUSR1 Signal Handler\n");
  for (int slot = 0; slot < TAVO_THREAD_SLOT_COUNT; ++slot) {
    const char *state = tavo_thread_state[static_cast<size_t>(slot)].load(std::memory_order_relaxed);
    TAV_LOG_INFO("TAV RX thread on conn_id=%d state=%s", slot, state != nullptr ? state : "UNKNOWN");
  }
}

bool tav_diag_traffic_dump_enabled() { return tav_diag_traffic_dump.load(std::memory_order_relaxed); }

void tav_diag_set_traffic_dump(bool enabled) { tav_diag_traffic_dump.store(enabled, std::memory_order_relaxed); }
