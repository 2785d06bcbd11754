// Benchmarks of the real tavod binary against the emulated modem: service-message round trips
// with one and several clients, fan-out of broadcast frames, the daemon's memory across many
// client lifetimes, and what it costs while idle. Every run is bounded in count and time.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_tavod_run.h"

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr uint8_t kEchoService = 1;       // answered by the modem with the same payload
constexpr uint8_t kBroadcastService = 3;  // sent by the modem to client id 0xFF
constexpr uint8_t kCycleService = 5;      // the service ids of the connect/disconnect cycles
constexpr int kRunLimitSeconds = 60;      // a run that takes longer stops with an error

double micros(bench_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts samples and reports the percentiles of them (in microseconds) as counters.
void report_latency(benchmark::State &state, const std::string &prefix,
                    std::vector<double> *samples) {
  if (samples->empty()) return;
  std::sort(samples->begin(), samples->end());
  auto at = [&](double q) {
    const size_t i = static_cast<size_t>(q * static_cast<double>(samples->size() - 1));
    return (*samples)[i];
  };
  state.counters[prefix + "p50_us"] = at(0.50);
  state.counters[prefix + "p90_us"] = at(0.90);
  state.counters[prefix + "p99_us"] = at(0.99);
  state.counters[prefix + "max_us"] = samples->back();
}

// The daemon's own processor time since before, per unit of work, in microseconds, as the
// counter name.
void report_daemon_cpu(benchmark::State &state, const std::string &name, pid_t pid,
                       const bench_thread_totals &before, int64_t messages) {
  bench_thread_totals now;
  if (messages <= 0 || !bench_read_thread_totals(pid, &now)) return;
  state.counters[name] =
      static_cast<double>(now.cpu_ns - before.cpu_ns) / 1000.0 / static_cast<double>(messages);
}

bool start_daemon(benchmark::State &state, bench_tavod *daemon) {
  std::string err;
  if (!daemon->start(&err)) {
    state.SkipWithError(("tavod did not start: " + err).c_str());
    return false;
  }
  return true;
}

// Connects n clients that each own one service client id of service.
bool connect_owners(benchmark::State &state, bench_tavod *daemon, int n, uint8_t service,
                    std::vector<tavo_client> *clients, std::vector<uint8_t> *ids) {
  clients->resize(static_cast<size_t>(n));
  ids->assign(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    if (!daemon->connect_client(&(*clients)[static_cast<size_t>(i)]) ||
        !daemon->get_client_id(&(*clients)[static_cast<size_t>(i)], service,
                               static_cast<uint32_t>(100 + i), &(*ids)[static_cast<size_t>(i)])) {
      state.SkipWithError("a client could not connect or obtain its service client id");
      return false;
    }
  }
  return true;
}

// Receives one frame on each of the clients, in whatever order they arrive. Checks that each
// is a service message of service for that client's id (or for 0xFF when broadcast) with
// payload_len bytes, and records when it came in *arrived. False on time-out or a wrong frame.
bool receive_one_each(std::vector<tavo_client> &clients, const std::vector<uint8_t> &ids,
                      uint8_t service, bool broadcast, size_t payload_len, std::vector<pollfd> *fds,
                      std::vector<bench_clock::time_point> *arrived) {
  const size_t n = clients.size();
  for (size_t i = 0; i < n; ++i) (*fds)[i] = pollfd{clients[i].fd(), POLLIN, 0};
  size_t left = n;
  tavo_client_frame frame;
  const bench_clock::time_point deadline =
      bench_clock::now() + std::chrono::milliseconds(BENCH_WAIT_MS);
  while (left > 0) {
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - bench_clock::now());
    if (wait.count() <= 0) return false;
    if (::poll(fds->data(), n, static_cast<int>(wait.count())) <= 0) return false;
    for (size_t i = 0; i < n; ++i) {
      if ((*fds)[i].fd < 0 || (*fds)[i].revents == 0) continue;
      if (clients[i].recv_frame(&frame, BENCH_WAIT_MS) != 0) return false;
      (*arrived)[i] = bench_clock::now();
      const uint8_t want_id = broadcast ? TAVO_BROADCAST_CLIENT_ID : ids[i];
      if (frame.hdr.msg_id != TAVO_MSG_SERVICE || frame.hdr.service_id != service ||
          frame.hdr.client_id != want_id || frame.body.size() != payload_len) {
        return false;
      }
      (*fds)[i].fd = -1;  // this client's frame is in
      --left;
    }
  }
  return true;
}

// (a) Round trips: n clients each own an id of the echo service; every iteration each client
// sends one service message and waits for the modem's answer, so n messages are in flight.
void BM_RoundTrip(benchmark::State &state, int n, int payload_len) {
  bench_tavod daemon;
  if (!start_daemon(state, &daemon)) return;
  daemon.modem().set_echo(kEchoService, true);
  std::vector<tavo_client> clients;
  std::vector<uint8_t> ids;
  if (!connect_owners(state, &daemon, n, kEchoService, &clients, &ids)) return;

  // Each client's message is built once and sent as it stands every time.
  const std::vector<uint8_t> payload(static_cast<size_t>(payload_len), 0x5A);
  std::vector<std::vector<uint8_t>> msgs;
  for (int i = 0; i < n; ++i) {
    const tavo_client &c = clients[static_cast<size_t>(i)];
    const tavo_msg_hdr hdr = tavo_client_make_hdr(TAVO_MSG_SERVICE, static_cast<uint32_t>(c.id()),
                                                  0, 0, kEchoService, ids[static_cast<size_t>(i)]);
    msgs.push_back(tavo_client_build_frame(c.id(), hdr, payload.data(), payload.size()));
  }
  bench_proc_status before;
  bench_read_proc_status(daemon.pid(), &before);
  bench_thread_totals cpu_before;
  bench_read_thread_totals(daemon.pid(), &cpu_before);

  std::vector<pollfd> fds(static_cast<size_t>(n));
  std::vector<bench_clock::time_point> sent(static_cast<size_t>(n));
  std::vector<bench_clock::time_point> arrived(static_cast<size_t>(n));
  std::vector<double> latency;
  latency.reserve(static_cast<size_t>(state.max_iterations) * static_cast<size_t>(n));
  const bench_clock::time_point limit = bench_clock::now() + std::chrono::seconds(kRunLimitSeconds);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      sent[static_cast<size_t>(i)] = bench_clock::now();
      const std::vector<uint8_t> &m = msgs[static_cast<size_t>(i)];
      if (clients[static_cast<size_t>(i)].send_raw(m.data(), m.size()) != 0) {
        state.SkipWithError("a send to the daemon failed");
        break;
      }
    }
    if (state.error_occurred()) break;
    if (!receive_one_each(clients, ids, kEchoService, false, payload.size(), &fds, &arrived)) {
      state.SkipWithError("an answer did not arrive in time, or was not the client's own");
      break;
    }
    for (int i = 0; i < n; ++i) {
      latency.push_back(micros(arrived[static_cast<size_t>(i)] - sent[static_cast<size_t>(i)]));
    }
    if (bench_clock::now() > limit) {
      state.SkipWithError("the run exceeded its time bound");
      break;
    }
  }
  bench_proc_status after;
  bench_read_proc_status(daemon.pid(), &after);
  report_daemon_cpu(state, "daemon_cpu_us/msg", daemon.pid(), cpu_before, state.iterations() * n);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rss_kB_before"] = static_cast<double>(before.vm_rss_kb);
  state.counters["rss_kB_after"] = static_cast<double>(after.vm_rss_kb);
  report_latency(state, "", &latency);
}

// (b) Fan-out: n clients each own an id of one service; every iteration the modem sends one
// frame for client id 0xFF, which the daemon sends to each of them.
void BM_Broadcast(benchmark::State &state, int n, int payload_len) {
  bench_tavod daemon;
  if (!start_daemon(state, &daemon)) return;
  std::vector<tavo_client> clients;
  std::vector<uint8_t> ids;
  if (!connect_owners(state, &daemon, n, kBroadcastService, &clients, &ids)) return;

  const tavo_emu::bytes frame =
      tavo_emu::make_frame(kBroadcastService, TAVO_BROADCAST_CLIENT_ID,
                           tavo_emu::bytes(static_cast<size_t>(payload_len), 0xA5));
  std::vector<pollfd> fds(static_cast<size_t>(n));
  std::vector<bench_clock::time_point> arrived(static_cast<size_t>(n));
  std::vector<double> first;
  std::vector<double> last;
  first.reserve(static_cast<size_t>(state.max_iterations));
  last.reserve(static_cast<size_t>(state.max_iterations));
  bench_thread_totals cpu_before;
  bench_read_thread_totals(daemon.pid(), &cpu_before);
  const bench_clock::time_point limit = bench_clock::now() + std::chrono::seconds(kRunLimitSeconds);
  for (auto _ : state) {
    const bench_clock::time_point pushed = bench_clock::now();
    if (!daemon.modem().push(0, frame)) {
      state.SkipWithError("the modem could not send");
      break;
    }
    if (!receive_one_each(clients, ids, kBroadcastService, true, static_cast<size_t>(payload_len),
                          &fds, &arrived)) {
      state.SkipWithError("a client did not get the broadcast in time");
      break;
    }
    const auto [lo, hi] = std::minmax_element(arrived.begin(), arrived.end());
    first.push_back(micros(*lo - pushed));
    last.push_back(micros(*hi - pushed));
    if (bench_clock::now() > limit) {
      state.SkipWithError("the run exceeded its time bound");
      break;
    }
  }
  report_daemon_cpu(state, "daemon_cpu_us/delivery", daemon.pid(), cpu_before,
                    state.iterations() * n);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["frames/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  report_latency(state, "first_", &first);
  report_latency(state, "all_", &last);
}

// The daemon's open descriptors, -1 when they cannot be listed.
long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// A request answered by the modem on port 0: when its reply is in, the receive thread has
// handled everything the modem sent on the port before it.
bool round_trip_port0(tavo_client *probe, uint32_t clnt_txn) {
  const tavo_msg_hdr hdr = tavo_client_make_hdr(TAVO_MSG_GET_VERSION_INFO,
                                                static_cast<uint32_t>(probe->id()), clnt_txn, 0);
  if (probe->send_msg(hdr, tavo_cmd_empty()) != 0) return false;
  tavo_client_frame reply;
  return probe->recv_frame(&reply, BENCH_WAIT_MS) == 0 &&
         reply.hdr.msg_id == TAVO_MSG_GET_VERSION_INFO && reply.hdr.clnt_txn == clnt_txn &&
         reply.hdr.result_code == 0;
}

// (c) Memory: the daemon's resident set after start-up and after each batch of client
// lifetimes (connect, register, obtain a service client id, disconnect, which releases the id
// at the modem). A daemon that keeps nothing per message or per departed client stays flat.
void BM_ClientCycleMemory(benchmark::State &state, int batches, int cycles_per_batch) {
  bench_tavod daemon;
  if (!start_daemon(state, &daemon)) return;
  tavo_client probe;
  if (!daemon.connect_client(&probe) || !round_trip_port0(&probe, 1)) {
    state.SkipWithError("the probe client was not served");
    return;
  }
  bench_proc_status start_status;
  bench_read_proc_status(daemon.pid(), &start_status);
  state.counters["rss_kB_start"] = static_cast<double>(start_status.vm_rss_kb);
  state.counters["hwm_kB_start"] = static_cast<double>(start_status.vm_hwm_kb);
  state.counters["fds_start"] = static_cast<double>(open_fds(daemon.pid()));
  state.counters["threads"] = static_cast<double>(start_status.threads);

  tavo_emu::port_log &port0 = daemon.modem().log(0);
  const bench_clock::time_point limit = bench_clock::now() + std::chrono::seconds(kRunLimitSeconds);
  int done = 0;
  for (auto _ : state) {
    for (int b = 1; b <= batches && !state.error_occurred(); ++b) {
      const size_t frames_before = port0.count(tavo_emu::port_event::frame);
      for (int k = 0; k < cycles_per_batch; ++k) {
        tavo_client c;
        uint8_t id = 0;
        if (!daemon.connect_client(&c) || !daemon.register_client(&c, 1) ||
            !daemon.get_client_id(&c, kCycleService, 2, &id)) {
          state.SkipWithError("a cycle's client was not served");
          break;
        }
        c.close();
        ++done;
        if (bench_clock::now() > limit) {
          state.SkipWithError("the run exceeded its time bound");
          break;
        }
      }
      if (state.error_occurred()) break;
      // Each cycle writes two control requests on the port (get and release); when all are
      // out and the probe's answer is back, every departed client is fully deleted.
      state.PauseTiming();
      const size_t want = frames_before + 2 * static_cast<size_t>(cycles_per_batch);
      if (!port0.wait_count(tavo_emu::port_event::frame, want,
                            std::chrono::milliseconds(BENCH_WAIT_MS)) ||
          !round_trip_port0(&probe, static_cast<uint32_t>(1 + b))) {
        state.SkipWithError("the departed clients' ids were not all released");
        break;
      }
      bench_proc_status s;
      bench_read_proc_status(daemon.pid(), &s);
      const std::string at = std::to_string(b * cycles_per_batch);
      state.counters["rss_kB_" + at] = static_cast<double>(s.vm_rss_kb);
      state.counters["hwm_kB_" + at] = static_cast<double>(s.vm_hwm_kb);
      state.ResumeTiming();
    }
  }
  state.counters["fds_end"] = static_cast<double>(open_fds(daemon.pid()));
  state.counters["ids_left_at_modem"] =
      static_cast<double>(daemon.modem().granted(0, kCycleService).size());
  state.counters["cycles/s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

// Idle: clients connected, each owning an id, and no traffic. Over a fixed window the
// daemon's threads should neither wake up nor use the processor.
void BM_IdleCost(benchmark::State &state, int n, int window_ms) {
  bench_tavod daemon;
  if (!start_daemon(state, &daemon)) return;
  std::vector<tavo_client> clients;
  std::vector<uint8_t> ids;
  if (!connect_owners(state, &daemon, n, kEchoService, &clients, &ids)) return;
  bench_thread_totals before;
  bench_thread_totals after;
  for (auto _ : state) {
    const bool read_before = bench_read_thread_totals(daemon.pid(), &before);
    // The measurement window itself: nothing is being waited for.
    const timespec window{window_ms / 1000, (window_ms % 1000) * 1000000L};
    ::nanosleep(&window, nullptr);
    if (!read_before || !bench_read_thread_totals(daemon.pid(), &after)) {
      state.SkipWithError("the daemon's /proc entries could not be read");
      break;
    }
  }
  bench_proc_status s;
  bench_read_proc_status(daemon.pid(), &s);
  state.counters["threads"] = static_cast<double>(s.threads);
  state.counters["ctx_switches_in_window"] =
      static_cast<double>(after.context_switches - before.context_switches);
  state.counters["cpu_us_in_window"] = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1000.0;
}

// Each run is one fixed count of iterations (the count bound); the loops above stop any run
// that passes kRunLimitSeconds (the time bound), and every wait has BENCH_WAIT_MS.
void register_all() {
  constexpr int kMessages = 4000;  // service messages per round-trip run
  for (const auto &[n, payload] : {std::pair{1, 64}, {4, 64}, {16, 64}, {1, 1024}}) {
    benchmark::RegisterBenchmark(
        ("BM_RoundTrip/clients:" + std::to_string(n) + "/payload:" + std::to_string(payload))
            .c_str(),
        BM_RoundTrip, n, payload)
        ->Iterations(kMessages / n)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  for (int n : {1, 8, 32}) {
    benchmark::RegisterBenchmark(
        ("BM_Broadcast/owners:" + std::to_string(n) + "/payload:64").c_str(), BM_Broadcast, n, 64)
        ->Iterations(1000)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_ClientCycleMemory/cycles:1000x2", BM_ClientCycleMemory, 2, 1000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_IdleCost/clients:8/window_ms:1000", BM_IdleCost, 8, 1000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
