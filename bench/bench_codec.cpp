// In-process micro-benchmarks of the hot decoders: TLV item walks and writes, and the receive
// demultiplexer cutting a full read of small frames on an active port with owners in the book.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/linux_tav_tavo_if_server.h"
#include "platform/tav_diag.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_rx.h"
#include "util/tav_util_tlv.h"
#include "util/tav_util_wire.h"

namespace {

// ---- TLV codec ----

// A TLV area of count items whose values are value_len bytes each.
std::vector<uint8_t> tlv_area(int count, int value_len) {
  std::vector<uint8_t> area;
  for (int i = 0; i < count; ++i) {
    area.push_back(static_cast<uint8_t>(0x10 + i));
    area.push_back(static_cast<uint8_t>(value_len & 0xFF));
    area.push_back(static_cast<uint8_t>(value_len >> 8));
    for (int j = 0; j < value_len; ++j) area.push_back(static_cast<uint8_t>(i + j));
  }
  return area;
}

// Walks every item of an area, as the control service reads a response.
void BM_TlvReadWalk(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const int value_len = static_cast<int>(state.range(1));
  std::vector<uint8_t> area = tlv_area(count, value_len);
  for (auto _ : state) {
    uint8_t *cursor = area.data();
    int32_t remaining = static_cast<int32_t>(area.size());
    uint32_t type = 0;
    int32_t length = 0;
    uint8_t *value = nullptr;
    int items = 0;
    while (tav_util_read_std_tlv(&cursor, &remaining, &type, &length, &value) > 0) {
      benchmark::DoNotOptimize(value);
      ++items;
    }
    if (items != count) {
      state.SkipWithError("the walk did not read every item");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(area.size()));
}
BENCHMARK(BM_TlvReadWalk)
    ->ArgNames({"items", "value_len"})
    ->Args({4, 1})
    ->Args({16, 4})
    ->Args({45, 5})
    ->Args({8, 256});

// A response's standard result item followed by its items, taken off the front.
void BM_TlvStdResult(benchmark::State &state) {
  std::vector<uint8_t> area = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> rest = tlv_area(1, 2);
  area.insert(area.end(), rest.begin(), rest.end());
  for (auto _ : state) {
    uint8_t *cursor = area.data();
    int32_t remaining = static_cast<int32_t>(area.size());
    int32_t error = 0;
    benchmark::DoNotOptimize(tav_util_get_std_result_code(&cursor, &remaining, &error));
    benchmark::DoNotOptimize(cursor);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlvStdResult);

// Writes count items of value_len bytes into a fresh area, as a control request is built.
void BM_TlvWrite(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const int value_len = static_cast<int>(state.range(1));
  std::vector<uint8_t> value(static_cast<size_t>(value_len), 0xA5);
  std::vector<uint8_t> area(static_cast<size_t>(count * (value_len + TAV_UTIL_TLV_HDR_SIZE)));
  for (auto _ : state) {
    uint8_t *cursor = area.data();
    int32_t remaining = static_cast<int32_t>(area.size());
    for (int i = 0; i < count; ++i) {
      if (tav_util_write_std_tlv(&cursor, &remaining, 0x10 + i, value_len, value.data()) < 0) {
        state.SkipWithError("an item did not fit");
        break;
      }
    }
    benchmark::DoNotOptimize(area.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(area.size()));
}
BENCHMARK(BM_TlvWrite)
    ->ArgNames({"items", "value_len"})
    ->Args({1, 1})
    ->Args({4, 4})
    ->Args({2, 20})
    ->Args({8, 256});

// ---- Receive demultiplexer ----

constexpr uint32_t kPort = 3;
constexpr uint8_t kService = 1;
constexpr int kOwners = 8;
constexpr uint32_t kFirstOwner = 0x100;
// A read as large as the receive buffer holds behind its headroom.
constexpr int kReadSize = TAVO_RX_BUF_SIZE - TAVO_RX_HEADROOM;  // 5086

// Sends stderr, where the daemon's log goes in this process, to /dev/null while it lives.
class stderr_to_null {
 public:
  stderr_to_null() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDERR_FILENO);
      ::close(null_fd);
    }
  }
  ~stderr_to_null() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  stderr_to_null(const stderr_to_null &) = delete;
  stderr_to_null &operator=(const stderr_to_null &) = delete;

 private:
  int saved_ = -1;
};

// The multiplexer's state once, for every run: an active port whose book holds kOwners
// owners of kService with eight ids each (ids 8*i .. 8*i+7 for owner i). No client is
// connected in this process, so each routed frame ends in the send path's lookup.
void init_multiplexer_once() {
  static const bool done = [] {
    // The port I/O layer opens the wake-lock files under the root: an empty one, so that
    // nothing on this machine is touched.
    char root[] = "/tmp/tavod-bench-XXXXXX";
    if (::mkdtemp(root) != nullptr) ::setenv("TAVOD_ROOT", root, 1);
    tav_platform_trax_init = 0;
    stderr_to_null quiet;
    // Its result is the port layer's wake-lock files, which this does not look at.
    (void)tav_tavo_pwr_up_init(&linux_tav_tavo_if_frontend_ops);
    tav_tavo_conn_set_flags(kPort, TAVO_CONN_ACTIVE);
    for (int owner = 0; owner < kOwners; ++owner) {
      for (int slot = 0; slot < TAVO_SRVC_CLIENT_SLOTS; ++slot) {
        if (tav_tavo_add_tav_service_client(
                kPort, kService, static_cast<uint8_t>(owner * TAVO_SRVC_CLIENT_SLOTS + slot),
                kFirstOwner + static_cast<uint32_t>(owner)) != TAVO_RESULT_OK)
          std::abort();
      }
    }
    ::rmdir(root);
    return true;
  }();
  (void)done;
}

// A read of kReadSize bytes: frames with payload_len bytes of payload for client_id, the last
// one stretched to fill the read. Returns the frame count.
int fill_read(uint8_t *data, int payload_len, uint8_t client_id) {
  const int frame_size = TAVO_FRAME_HDR_SIZE + payload_len;
  int at = 0;
  int frames = 0;
  while (at < kReadSize) {
    int size = frame_size;
    if (kReadSize - at < 2 * frame_size) size = kReadSize - at;
    const int length = size - 1;
    data[at] = TAVO_FRAME_IF_TYPE;
    data[at + 1] = static_cast<uint8_t>(length & 0xFF);
    data[at + 2] = static_cast<uint8_t>(length >> 8);
    data[at + 3] = 0;
    data[at + 4] = kService;
    data[at + 5] = client_id;
    for (int i = TAVO_FRAME_HDR_SIZE; i < size; ++i) data[at + i] = static_cast<uint8_t>(i);
    at += size;
    ++frames;
  }
  return frames;
}

// Cuts and routes one full read. The demultiplexer writes the client headers in place over
// the bytes in front of each payload, so each iteration starts from a fresh copy of the read
// (a 5 KB copy; BM_RxReadCopyOnly measures it alone).
void run_rx(benchmark::State &state, uint8_t client_id) {
  init_multiplexer_once();
  const int payload_len = static_cast<int>(state.range(0));
  std::vector<uint8_t> pristine(TAVO_RX_BUF_SIZE);
  const int frames = fill_read(pristine.data() + TAVO_RX_HEADROOM, payload_len, client_id);
  std::vector<uint8_t> buf(TAVO_RX_BUF_SIZE);
  stderr_to_null quiet;
  for (auto _ : state) {
    std::memcpy(buf.data(), pristine.data(), buf.size());
    tav_tavo_rx_msg(kPort, buf.data() + TAVO_RX_HEADROOM, kReadSize);
    benchmark::ClobberMemory();
  }
  const int deliveries = client_id == TAVO_BROADCAST_CLIENT_ID ? frames * kOwners : frames;
  state.counters["frames_per_read"] = frames;
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sends/s"] = benchmark::Counter(static_cast<double>(deliveries),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(state.iterations() * kReadSize);
}

// Every frame for the last id of the oldest owner: the lookup walks the whole list.
void BM_RxUnicastRead(benchmark::State &state) {
  run_rx(state, static_cast<uint8_t>(TAVO_SRVC_CLIENT_SLOTS - 1));
}
BENCHMARK(BM_RxUnicastRead)->ArgName("payload")->Arg(8)->Arg(32)->Arg(250);

// Every frame for client id 0xFF: sent to each of the kOwners owners.
void BM_RxBroadcastRead(benchmark::State &state) { run_rx(state, TAVO_BROADCAST_CLIENT_ID); }
BENCHMARK(BM_RxBroadcastRead)->ArgName("payload")->Arg(8)->Arg(250);

// Every frame of a service the daemon keeps no book of: cut and dropped alone, one log line
// each, with no lookup and no send.
void BM_RxUnbookedServiceRead(benchmark::State &state) {
  init_multiplexer_once();
  std::vector<uint8_t> pristine(TAVO_RX_BUF_SIZE);
  const int frames = fill_read(pristine.data() + TAVO_RX_HEADROOM, 32, 1);
  for (size_t at = TAVO_RX_HEADROOM; at < pristine.size();) {
    uint8_t *frame = &pristine[at];
    frame[4] = 200;  // the service type
    at += 1u + get_le16(frame + 1);
  }
  std::vector<uint8_t> buf(TAVO_RX_BUF_SIZE);
  stderr_to_null quiet;
  for (auto _ : state) {
    std::memcpy(buf.data(), pristine.data(), buf.size());
    tav_tavo_rx_msg(kPort, buf.data() + TAVO_RX_HEADROOM, kReadSize);
    benchmark::ClobberMemory();
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(state.iterations() * kReadSize);
}
BENCHMARK(BM_RxUnbookedServiceRead);

// The copy that the receive benchmarks make before each read, alone.
void BM_RxReadCopyOnly(benchmark::State &state) {
  std::vector<uint8_t> pristine(TAVO_RX_BUF_SIZE, 0x5A);
  std::vector<uint8_t> buf(TAVO_RX_BUF_SIZE);
  for (auto _ : state) {
    std::memcpy(buf.data(), pristine.data(), buf.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * TAVO_RX_BUF_SIZE);
}
BENCHMARK(BM_RxReadCopyOnly);

// One error line of the log routine, formatted and written to /dev/null: the daemon logs
// every routed frame, so this is the floor under the per-frame costs above.
void BM_LogLine(benchmark::State &state) {
  tav_platform_trax_init = 0;
  stderr_to_null quiet;
  for (auto _ : state) {
    TAV_LOG_ERR("tavod: TX error, unable to find fd for tavo_client_id = %x\n", 0x107);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine);

}  // namespace

BENCHMARK_MAIN();
