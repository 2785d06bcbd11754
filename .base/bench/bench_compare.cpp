// tavod side by side with the baseline relay (bench_relay) on the emulated modem: rounds that
// alternate which of the two goes first, each on a fresh root, and per figure the median of
// both and their ratio, plus an SVG plot of the round-trip latencies and the throughput per
// round. Run it pinned to a fixed set of processors (make bench-compare does).
//
// Usage: bench_compare <bench_relay binary> [rounds] [svg path] [tavod binary]
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_tavod_run.h"
#include "util/tav_util_wire.h"

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr uint8_t kFloodService = 2;      // frames the modem floods to one owner
constexpr uint8_t kBroadcastService = 3;  // frames the modem sends to client id 0xFF
constexpr int kRoundTripWarmup = 50;
constexpr int kRoundTrips = 1000;
constexpr int kFloodFrames = 8000;
constexpr size_t kFramePayload = 64;
constexpr int kOwners = 8;
constexpr int kBroadcasts = 300;
constexpr int kIdleMs = 5000;
constexpr int kSettleMs = 100;
constexpr size_t kSocketHeaderSize = 8;
// The scale group: six clients on each of eight ports at once, every client owning an id of
// one service on its port.
constexpr int kScalePorts = 8;
constexpr int kScaleClientsPerPort = 6;
constexpr int kScaleClients = kScalePorts * kScaleClientsPerPort;
constexpr int kScaleFramesPerClient = 1000;
constexpr int kScaleBroadcasts = 300;
constexpr int kSampleMs = 10;  // how often the receive threads' processors are looked at

double micros(bench_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// One run's figures.
struct figures {
  std::vector<double> round_trip_us;
  double unicast_per_s = 0;
  double broadcast_deliveries_per_s = 0;
  double cpu_us_per_frame = 0;
  double idle_cpu_ms = 0;
  double rss_kb = 0;
  // 48 clients on 8 ports.
  double scale_per_s = 0;
  double scale_cpu_us_per_frame = 0;
  double scale_broadcast_deliveries_per_s = 0;
  double rx_cores = 0;          // the receive threads' processor time over the flood's time
  double rx_busiest_share = 0;  // the same for the busiest receive thread alone
  double rx_processors = 0;     // processors the receive threads were seen running on
};

bool daemon_cpu_ns(pid_t pid, long long *ns) {
  bench_thread_totals t;
  if (!bench_read_thread_totals(pid, &t)) return false;
  *ns = t.cpu_ns;
  return true;
}

// The processor time of every process of the daemon under test (one per port for the relay).
bool daemon_cpu_ns(const std::vector<pid_t> &pids, long long *ns) {
  *ns = 0;
  for (pid_t pid : pids) {
    long long one = 0;
    if (!daemon_cpu_ns(pid, &one)) return false;
    *ns += one;
  }
  return true;
}

// The receive threads of the daemon under test: tavod's port threads, or each relay's.
struct rx_threads {
  std::map<pid_t, long long> cpu_ns;  // by thread id
  std::set<int> processors;           // seen running on, between two samples
};

// Samples the receive threads of pids; a thread whose processor time grew since the last
// sample has run, and its last processor is recorded.
bool sample_rx_threads(const std::vector<pid_t> &pids, const std::string &prefix,
                       rx_threads *seen) {
  std::vector<bench_thread_sample> threads;
  for (pid_t pid : pids) {
    if (!bench_read_threads(pid, prefix, &threads) || threads.empty()) return false;
    for (const bench_thread_sample &t : threads) {
      auto at = seen->cpu_ns.find(t.tid);
      if (at != seen->cpu_ns.end() && t.cpu_ns > at->second) seen->processors.insert(t.processor);
      seen->cpu_ns[t.tid] = t.cpu_ns;
    }
  }
  return true;
}

class runner {
 public:
  runner(bool relay, const std::string &relay_binary, const std::string &tavod_binary)
      : relay_(relay), relay_binary_(relay_binary), tavod_binary_(tavod_binary) {
    if (relay_) daemon_.use_relay(relay_binary);
    if (!tavod_binary.empty()) daemon_.use_tavod(tavod_binary);
  }

  bool run(figures *f, std::string *err) {
    if (!daemon_.start(err)) return false;
    if (!round_trips(f, err) || !unicast_flood(f, err) || !broadcasts(f, err) || !idle(f, err))
      return false;
    // The scale group has a daemon of its own, with eight ports; this one is done.
    owners_.clear();
    daemon_.stop();
    return scale(f, err);
  }

 private:
  bool fail(std::string *err, const std::string &what) {
    *err = std::string(relay_ ? "relay: " : "tavod: ") + what;
    return false;
  }

  // Receives one frame of whichever kind the daemon under test sends.
  bool recv_one(tavo_client *c) {
    if (relay_) return bench_recv_relay_frame(c->fd(), &raw_);
    tavo_client_frame frame;
    return c->recv_frame(&frame, BENCH_WAIT_MS) == 0;
  }

  // A request answered by the modem: tavod's get-version-info, or for the relay the control
  // frame of that request itself.
  bool round_trips(figures *f, std::string *err) {
    tavo_client c;
    if (!daemon_.connect_client(&c)) return fail(err, "cannot connect");
    for (int i = 0; i < kRoundTripWarmup + kRoundTrips; ++i) {
      std::vector<uint8_t> msg;
      if (relay_) {
        const uint8_t txn = static_cast<uint8_t>(1 + i % 255);
        const tavo_emu::bytes frame = tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_REQUEST, txn,
                                                               tavo_emu::CTL_GET_VERSION_INFO, {});
        msg.resize(kSocketHeaderSize);
        put_host32(msg.data(), static_cast<uint32_t>(frame.size()));
        put_host32(msg.data() + 4, static_cast<uint32_t>(c.id()));
        msg.insert(msg.end(), frame.begin(), frame.end());
      } else {
        const tavo_msg_hdr hdr = tavo_client_make_hdr(
            TAVO_MSG_GET_VERSION_INFO, static_cast<uint32_t>(c.id()), static_cast<uint32_t>(i), 0);
        const tavo_cmd_data cmd = tavo_cmd_empty();
        msg = tavo_client_build_frame(c.id(), hdr, cmd.data(), cmd.size());
      }
      const bench_clock::time_point sent = bench_clock::now();
      if (c.send_raw(msg.data(), msg.size()) != 0 || !recv_one(&c))
        return fail(err, "a round trip failed");
      if (i >= kRoundTripWarmup) f->round_trip_us.push_back(micros(bench_clock::now() - sent));
    }
    return true;
  }

  // The modem floods frames for one owner; how fast they reach it, and the daemon's time.
  bool unicast_flood(figures *f, std::string *err) {
    tavo_client c;
    uint8_t id = 1;
    if (!daemon_.connect_client(&c)) return fail(err, "cannot connect");
    if (!relay_ && !daemon_.get_client_id(&c, kFloodService, 1, &id))
      return fail(err, "no client id");
    const tavo_emu::bytes frame =
        tavo_emu::make_frame(kFloodService, id, tavo_emu::bytes(kFramePayload, 0x3C));
    long long cpu_before = 0;
    long long cpu_after = 0;
    if (!daemon_cpu_ns(daemon_.pid(), &cpu_before))
      return fail(err, "cannot read the daemon's times");
    std::atomic<bool> pushed_all{true};
    const bench_clock::time_point start = bench_clock::now();
    std::thread pusher([&] {
      for (int i = 0; i < kFloodFrames; ++i) {
        if (!daemon_.modem().push(0, frame)) pushed_all = false;
      }
    });
    int received = 0;
    while (received < kFloodFrames && recv_one(&c)) ++received;
    const bench_clock::time_point end = bench_clock::now();
    pusher.join();
    if (received < kFloodFrames || !pushed_all) return fail(err, "the flood did not arrive whole");
    if (!daemon_cpu_ns(daemon_.pid(), &cpu_after))
      return fail(err, "cannot read the daemon's times");
    f->unicast_per_s = kFloodFrames / std::chrono::duration<double>(end - start).count();
    f->cpu_us_per_frame = static_cast<double>(cpu_after - cpu_before) / 1000.0 / kFloodFrames;
    return true;
  }

  // One frame for client id 0xFF at a time, until each of the owners has it.
  bool broadcasts(figures *f, std::string *err) {
    owners_.resize(kOwners);
    for (int i = 0; i < kOwners; ++i) {
      uint8_t id = 0;
      if (!daemon_.connect_client(&owners_[static_cast<size_t>(i)]))
        return fail(err, "cannot connect");
      if (!relay_ && !daemon_.get_client_id(&owners_[static_cast<size_t>(i)], kBroadcastService,
                                            static_cast<uint32_t>(10 + i), &id)) {
        return fail(err, "no client id");
      }
    }
    const tavo_emu::bytes frame = tavo_emu::make_frame(kBroadcastService, TAVO_BROADCAST_CLIENT_ID,
                                                       tavo_emu::bytes(kFramePayload, 0xA5));
    const int warmup = 20;
    bench_clock::time_point start = bench_clock::now();
    for (int i = 0; i < warmup + kBroadcasts; ++i) {
      if (i == warmup) start = bench_clock::now();
      if (!daemon_.modem().push(0, frame)) return fail(err, "the modem could not send");
      for (tavo_client &c : owners_) {
        if (!recv_one(&c)) return fail(err, "a broadcast did not arrive");
      }
    }
    const double seconds = std::chrono::duration<double>(bench_clock::now() - start).count();
    f->broadcast_deliveries_per_s = kOwners * kBroadcasts / seconds;
    return true;
  }

  // The owners stay connected and nothing happens.
  bool idle(figures *f, std::string *err) {
    long long before = 0;
    long long after = 0;
    // What the broadcasts left (the log writer's last lines) is done before the window opens.
    ::poll(nullptr, 0, kSettleMs);
    if (!daemon_cpu_ns(daemon_.pid(), &before)) return fail(err, "cannot read the daemon's times");
    ::poll(nullptr, 0, kIdleMs);
    if (!daemon_cpu_ns(daemon_.pid(), &after)) return fail(err, "cannot read the daemon's times");
    f->idle_cpu_ms = static_cast<double>(after - before) / 1e6;
    bench_proc_status status;
    if (!bench_read_proc_status(daemon_.pid(), &status))
      return fail(err, "cannot read the daemon's status");
    f->rss_kb = static_cast<double>(status.vm_rss_kb);
    return true;
  }

  // A frame for one of the scale's clients; false when none came or it was not for c (its
  // port and client id; the relay's frames come from c's own port).
  bool recv_routed(tavo_client *c, uint32_t port, uint8_t id, std::vector<uint8_t> *raw) {
    if (relay_) {
      return bench_recv_relay_frame(c->fd(), raw) && raw->size() >= TAVO_FRAME_HDR_SIZE &&
             (*raw)[5] == id;
    }
    tavo_client_frame frame;
    return c->recv_frame(&frame, BENCH_WAIT_MS) == 0 && frame.hdr.conn_id == port &&
           frame.hdr.client_id == id;
  }

  // 48 clients, six on each of eight ports: the modem floods frames to each of them, on all
  // ports at once, then sends frames for client id 0xFF on every port until all 48 have each.
  bool scale(figures *f, std::string *err) {
    bench_tavod d;
    if (relay_) d.use_relay(relay_binary_, true);
    if (!tavod_binary_.empty()) d.use_tavod(tavod_binary_);
    d.use_ports(kScalePorts);
    if (!d.start(err)) return false;
    std::vector<tavo_client> clients(kScaleClients);
    std::vector<uint8_t> ids(kScaleClients);
    std::vector<tavo_emu::bytes> frames(kScaleClients);
    for (int i = 0; i < kScaleClients; ++i) {
      const size_t k = static_cast<size_t>(i);
      const int port = i / kScaleClientsPerPort;
      if (!d.connect_client(&clients[k], port)) return fail(err, "cannot connect");
      if (relay_) {
        // The relay routes by the id it gave the client.
        if (clients[k].id() < 0 || clients[k].id() >= TAVO_BROADCAST_CLIENT_ID)
          return fail(err, "a relay id out of range");
        ids[k] = static_cast<uint8_t>(clients[k].id());
      } else if (!d.get_client_id(&clients[k], kFloodService, static_cast<uint32_t>(100 + i),
                                  &ids[k], static_cast<uint32_t>(port))) {
        return fail(err, "no client id");
      }
      frames[k] = tavo_emu::make_frame(kFloodService, ids[k], tavo_emu::bytes(kFramePayload, 0x5A));
    }
    const std::string prefix = relay_ ? "relay-port" : "tavod-port";
    rx_threads rx;
    long long cpu_before = 0;
    if (!daemon_cpu_ns(d.pids(), &cpu_before) || !sample_rx_threads(d.pids(), prefix, &rx))
      return fail(err, "cannot read the daemon's times");
    const std::map<pid_t, long long> rx_before = rx.cpu_ns;

    std::atomic<bool> flooding{true};
    std::atomic<bool> sampled_all{true};
    std::thread sampler([&] {
      while (flooding) {
        if (!sample_rx_threads(d.pids(), prefix, &rx)) sampled_all = false;
        ::poll(nullptr, 0, kSampleMs);
      }
    });
    std::atomic<bool> pushed_all{true};
    const bench_clock::time_point start = bench_clock::now();
    // One frame to every client in turn, so that every port has work all the time.
    std::thread pusher([&] {
      for (int n = 0; n < kScaleFramesPerClient; ++n) {
        for (int i = 0; i < kScaleClients; ++i) {
          if (!d.modem().push(i / kScaleClientsPerPort, frames[static_cast<size_t>(i)]))
            pushed_all = false;
        }
      }
    });
    // One receiver per port, as the clients of different ports are different processes.
    std::vector<std::string> failed(kScalePorts);
    std::vector<std::thread> receivers;
    for (int port = 0; port < kScalePorts; ++port) {
      receivers.emplace_back([&, port] {
        std::vector<uint8_t> raw;
        std::array<int, kScaleClientsPerPort> got{};
        std::array<pollfd, kScaleClientsPerPort> fds{};
        const int first = port * kScaleClientsPerPort;
        for (int c = 0; c < kScaleClientsPerPort; ++c)
          fds[static_cast<size_t>(c)] = {clients[static_cast<size_t>(first + c)].fd(), POLLIN, 0};
        for (int left = kScaleClientsPerPort * kScaleFramesPerClient; left > 0;) {
          if (::poll(fds.data(), fds.size(), BENCH_WAIT_MS) <= 0) {
            failed[static_cast<size_t>(port)] = "the flood did not arrive whole";
            return;
          }
          for (int c = 0; c < kScaleClientsPerPort; ++c) {
            if (fds[static_cast<size_t>(c)].revents == 0) continue;
            const size_t k = static_cast<size_t>(first + c);
            if (!recv_routed(&clients[k], static_cast<uint32_t>(port), ids[k], &raw)) {
              failed[static_cast<size_t>(port)] = "a frame was cut or reached the wrong client";
              return;
            }
            if (++got[static_cast<size_t>(c)] > kScaleFramesPerClient) {
              failed[static_cast<size_t>(port)] = "a client got more frames than were sent to it";
              return;
            }
            --left;
          }
        }
      });
    }
    for (std::thread &t : receivers) t.join();
    const bench_clock::time_point end = bench_clock::now();
    pusher.join();
    flooding = false;
    sampler.join();
    for (const std::string &what : failed) {
      if (!what.empty()) return fail(err, what);
    }
    if (!pushed_all) return fail(err, "the modem could not send");
    long long cpu_after = 0;
    if (!sampled_all || !daemon_cpu_ns(d.pids(), &cpu_after) ||
        !sample_rx_threads(d.pids(), prefix, &rx)) {
      return fail(err, "cannot read the daemon's times");
    }
    const double flood_ns = std::chrono::duration<double, std::nano>(end - start).count();
    const int total = kScaleClients * kScaleFramesPerClient;
    f->scale_per_s = total / (flood_ns / 1e9);
    f->scale_cpu_us_per_frame = static_cast<double>(cpu_after - cpu_before) / 1000.0 / total;
    long long rx_sum = 0;
    long long rx_max = 0;
    for (const auto &t : rx.cpu_ns) {
      auto before = rx_before.find(t.first);
      const long long used = t.second - (before != rx_before.end() ? before->second : 0);
      rx_sum += used;
      rx_max = std::max(rx_max, used);
    }
    f->rx_cores = static_cast<double>(rx_sum) / flood_ns;
    f->rx_busiest_share = static_cast<double>(rx_max) / flood_ns;
    f->rx_processors = static_cast<double>(rx.processors.size());

    tavo_emu::bytes broadcast = tavo_emu::make_frame(kFloodService, TAVO_BROADCAST_CLIENT_ID,
                                                     tavo_emu::bytes(kFramePayload, 0xC3));
    const int warmup = 20;
    std::vector<uint8_t> raw;
    bench_clock::time_point from = bench_clock::now();
    for (int n = 0; n < warmup + kScaleBroadcasts; ++n) {
      if (n == warmup) from = bench_clock::now();
      for (int port = 0; port < kScalePorts; ++port) {
        if (!d.modem().push(port, broadcast)) return fail(err, "the modem could not send");
      }
      for (int i = 0; i < kScaleClients; ++i) {
        if (!recv_routed(&clients[static_cast<size_t>(i)],
                         static_cast<uint32_t>(i / kScaleClientsPerPort), TAVO_BROADCAST_CLIENT_ID,
                         &raw)) {
          return fail(err, "a broadcast to the 48 owners did not arrive");
        }
      }
    }
    const double seconds = std::chrono::duration<double>(bench_clock::now() - from).count();
    f->scale_broadcast_deliveries_per_s = kScaleClients * kScaleBroadcasts / seconds;
    return true;
  }

  bool relay_;
  std::string relay_binary_;
  std::string tavod_binary_;
  bench_tavod daemon_;
  std::vector<tavo_client> owners_;
  std::vector<uint8_t> raw_;
};

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

struct figure_row {
  const char *name;
  double (*get)(const figures &);
};

const figure_row kRows[] = {
    {"request round trip p50 (us)",
     [](const figures &f) { return quantile(f.round_trip_us, 0.5); }},
    {"request round trip p90 (us)",
     [](const figures &f) { return quantile(f.round_trip_us, 0.9); }},
    {"routed unicast frames per second", [](const figures &f) { return f.unicast_per_s; }},
    {"broadcast deliveries per second (8 owners)",
     [](const figures &f) { return f.broadcast_deliveries_per_s; }},
    {"daemon processor time per routed frame (us)",
     [](const figures &f) { return f.cpu_us_per_frame; }},
    {"daemon processor time idle over 5 s, 8 clients (us)",
     [](const figures &f) { return f.idle_cpu_ms * 1000; }},
    {"VmRSS at the end (kB)", [](const figures &f) { return f.rss_kb; }},
    {"48 clients, 8 ports: routed frames per second",
     [](const figures &f) { return f.scale_per_s; }},
    {"48 clients, 8 ports: processor time per frame (us)",
     [](const figures &f) { return f.scale_cpu_us_per_frame; }},
    {"48 clients, 8 ports: broadcast deliveries per second",
     [](const figures &f) { return f.scale_broadcast_deliveries_per_s; }},
    {"48 clients, 8 ports: receive threads, cores busy",
     [](const figures &f) { return f.rx_cores; }},
    {"48 clients, 8 ports: busiest receive thread, cores",
     [](const figures &f) { return f.rx_busiest_share; }},
    {"48 clients, 8 ports: processors receive threads ran on",
     [](const figures &f) { return f.rx_processors; }},
};

// A polyline of points (x, y) scaled into the box at (x0, y0) of w by h.
std::string svg_polyline(const std::vector<std::pair<double, double>> &points, double x_max,
                         double y_max, int x0, int y0, int w, int h, const char *colour) {
  std::string out = "<polyline fill=\"none\" stroke=\"" + std::string(colour) +
                    "\" stroke-width=\"1.5\" points=\"";
  char buf[64];
  for (const auto &p : points) {
    std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x0 + w * std::min(p.first / x_max, 1.0),
                  y0 + h - h * std::min(p.second / y_max, 1.0));
    out += buf;
  }
  return out + "\"/>\n";
}

std::string svg_text(int x, int y, const std::string &text, const char *anchor = "start") {
  return "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
         "\" font-size=\"12\" text-anchor=\"" + anchor + "\">" + text + "</text>\n";
}

// Two panels: the distribution of every round trip of each (a cumulative curve), and the
// routed unicast throughput of each round.
void write_svg(const std::string &path, const std::vector<figures> &relay,
               const std::vector<figures> &tavod) {
  std::vector<double> rt[2];
  for (int k = 0; k < 2; ++k) {
    for (const figures &f : k == 0 ? relay : tavod)
      rt[k].insert(rt[k].end(), f.round_trip_us.begin(), f.round_trip_us.end());
    std::sort(rt[k].begin(), rt[k].end());
  }
  const double x_max = std::max(quantile(rt[0], 0.99), quantile(rt[1], 0.99)) * 1.1 + 1;
  double y_max = 1;
  for (const auto *set : {&relay, &tavod}) {
    for (const figures &f : *set) y_max = std::max(y_max, f.unicast_per_s * 1.1);
  }
  const char *colour[2] = {"#1f77b4", "#d62728"};
  const char *label[2] = {"relay", "tavod"};
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"380\" "
      "font-family=\"sans-serif\">\n"
      "<rect width=\"900\" height=\"380\" fill=\"white\"/>\n";
  const int w = 360;
  const int h = 260;
  // Panel 1: cumulative share of round trips against microseconds.
  svg += "<rect x=\"60\" y=\"40\" width=\"360\" height=\"260\" fill=\"none\" stroke=\"black\"/>\n";
  svg += svg_text(240, 25, "request round trip: share of requests answered within x", "middle");
  svg += svg_text(60, 320, "0 us") +
         svg_text(420, 320, std::to_string(static_cast<int>(x_max)) + " us", "end");
  svg += svg_text(55, 44, "1", "end") + svg_text(55, 300, "0", "end");
  for (int k = 0; k < 2; ++k) {
    std::vector<std::pair<double, double>> points;
    const size_t n = rt[k].size();
    const size_t step = n > 400 ? n / 400 : 1;
    for (size_t i = 0; i < n; i += step)
      points.emplace_back(rt[k][i], static_cast<double>(i + 1) / static_cast<double>(n));
    svg += svg_polyline(points, x_max, 1.0, 60, 40, w, h, colour[k]);
  }
  // Panel 2: unicast frames per second in each round.
  svg += "<rect x=\"500\" y=\"40\" width=\"360\" height=\"260\" fill=\"none\" stroke=\"black\"/>\n";
  svg += svg_text(680, 25, "routed unicast frames per second, per round", "middle");
  svg += svg_text(495, 44, std::to_string(static_cast<int>(y_max)), "end") +
         svg_text(495, 300, "0", "end");
  const size_t rounds = std::max(relay.size(), tavod.size());
  svg +=
      svg_text(500, 320, "round 1") + svg_text(860, 320, "round " + std::to_string(rounds), "end");
  for (int k = 0; k < 2; ++k) {
    const std::vector<figures> &set = k == 0 ? relay : tavod;
    std::vector<std::pair<double, double>> points;
    for (size_t i = 0; i < set.size(); ++i)
      points.emplace_back(static_cast<double>(i), set[i].unicast_per_s);
    svg += svg_polyline(points, rounds > 1 ? static_cast<double>(rounds - 1) : 1.0, y_max, 500, 40,
                        w, h, colour[k]);
  }
  for (int k = 0; k < 2; ++k) {
    svg += "<rect x=\"" + std::to_string(60 + 120 * k) +
           "\" y=\"345\" width=\"14\" height=\"8\" fill=\"" + colour[k] + "\"/>\n" +
           svg_text(80 + 120 * k, 354, label[k]);
  }
  svg += "</svg>\n";
  std::ofstream(path) << svg;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <bench_relay binary> [rounds] [svg path] [tavod binary]\n",
                 argv[0]);
    return 2;
  }
  std::string relay_binary;
  if (!bench_program_path(argv[1], "relay", &relay_binary)) return 2;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string svg_path = argc > 3 ? argv[3] : "bench-compare.svg";
  std::string tavod_binary;
  if (argc > 4 && !bench_program_path(argv[4], "tavod", &tavod_binary)) return 2;
  std::vector<figures> results[2];  // 0 the relay, 1 tavod
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      // Rounds alternate which of the two goes first.
      const int which = (round + turn) % 2;
      runner r(which == 0, relay_binary, tavod_binary);
      figures f;
      std::string err;
      if (!r.run(&f, &err)) {
        std::fprintf(stderr, "round %d: %s\n", round + 1, err.c_str());
        return 1;
      }
      results[which].push_back(std::move(f));
    }
    std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
  }
  std::printf("%d interleaved rounds; medians over the rounds\n\n", rounds);
  std::printf("%-56s %14s %14s %12s\n", "figure", "relay", "tavod", "tavod/relay");
  for (const figure_row &row : kRows) {
    std::vector<double> v[2];
    for (int k = 0; k < 2; ++k) {
      for (const figures &f : results[k]) v[k].push_back(row.get(f));
    }
    const double m0 = median(v[0]);
    const double m1 = median(v[1]);
    char ratio[32];
    if (m0 > 0) {
      std::snprintf(ratio, sizeof ratio, "%.2f", m1 / m0);
    } else {
      std::snprintf(ratio, sizeof ratio, "-");
    }
    std::printf("%-56s %14.2f %14.2f %12s\n", row.name, m0, m1, ratio);
  }
  write_svg(svg_path, results[0], results[1]);
  std::printf("\nplot: %s\n", svg_path.c_str());
  return 0;
}
