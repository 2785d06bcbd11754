// tavod side by side with the baseline relay (bench_relay) on the emulated modem: rounds that
// alternate which of the two goes first, each on a fresh root, and per figure the median of
// both and their ratio, plus an SVG plot of the round-trip latencies and the throughput per
// round. Run it pinned to a fixed set of processors (make bench-compare does).
//
// Usage: bench_compare <bench_relay binary> [rounds] [svg path] [tavod binary]
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
// Together with the warm-up, each run makes 1050 exchanges, of which the last 1000 are recorded.
constexpr int kFloodFrames = 8000;
constexpr size_t kFramePayload = 64;
// The row label "(8 owners)" and the idle row's "8 clients" spell this number out; change them
// with it.
constexpr int kOwners = 8;
constexpr int kBroadcasts = 300;
// The idle row's label says "over 5 s" in plain text, so it has to follow this value.
constexpr int kIdleMs = 5000;
constexpr int kSettleMs = 100;
// Two host-order 32-bit words in front of a relay message: the length of what follows, then the
// client id.
constexpr size_t kSocketHeaderSize = 8;

double micros(bench_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Takes v by value because it sorts it. The index is truncated, with no averaging between
// neighbours: ten values at q = 0.5 give index 4 (from 4.5), the lower of the two middle ones. An
// empty set gives 0.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// One run's figures.
struct figures {
  // One entry per recorded request, in the order sent; the other figures are one number per run.
  std::vector<double> round_trip_us;
  double unicast_per_s = 0;
  double broadcast_deliveries_per_s = 0;
  double cpu_us_per_frame = 0;
  double idle_cpu_ms = 0;
  double rss_kb = 0;
};

// The count is cumulative, so callers take two readings and subtract. On failure *ns keeps its old
// value.
bool daemon_cpu_ns(pid_t pid, long long *ns) {
  bench_thread_totals t;
  if (!bench_read_thread_totals(pid, &t)) return false;
  *ns = t.cpu_ns;
  return true;
}

// One run of one daemon, from start to last figure. relay_ picks the message format and tells
// whether client ids are asked for; the phases are otherwise the same, so the figures can be
// compared.
class runner {
 public:
  runner(bool relay, const std::string &relay_binary, const std::string &tavod_binary)
      : relay_(relay) {
    // The binaries must be chosen here, before run() starts the daemon.
    if (relay_) daemon_.use_relay(relay_binary);
    if (!tavod_binary.empty()) daemon_.use_tavod(tavod_binary);
  }

  // The phases run in this order and stop at the first failure, which leaves its reason in *err.
  // idle() has to follow broadcasts(), whose eight clients it measures with.
  bool run(figures *f, std::string *err) {
    if (!daemon_.start(err)) return false;
    return round_trips(f, err) && unicast_flood(f, err) && broadcasts(f, err) && idle(f, err);
  }

 private:
  // The result is false in each case, so that a phase can report and leave in one return
  // statement.
  bool fail(std::string *err, const std::string &what) {
    *err = std::string(relay_ ? "relay: " : "tavod: ") + what;
    return false;
  }

  // Receives one frame of whichever kind the daemon under test sends.
  bool recv_one(tavo_client *c) {
    // The relay's frames land in raw_, which is kept between calls; the content of either kind is
    // dropped, only arrival counts.
    if (relay_) return bench_recv_relay_frame(c->fd(), &raw_);
    tavo_client_frame frame;
    return c->recv_frame(&frame, BENCH_WAIT_MS) == 0;
  }

  // A request answered by the modem: tavod's get-version-info, or for the relay the control
  // frame of that request itself.
  bool round_trips(figures *f, std::string *err) {
    tavo_client c;
    if (!daemon_.connect_client(&c)) return fail(err, "cannot connect");
    // Strict lockstep: the next request goes out after the previous answer is in, so this measures
    // latency and not throughput.
    for (int i = 0; i < kRoundTripWarmup + kRoundTrips; ++i) {
      std::vector<uint8_t> msg;
      if (relay_) {
        // Stays within 1 to 255 and skips 0: i = 0 gives 1, i = 254 gives 255, i = 255 gives 1
        // again. Reuse cannot clash, as one request is open at a time.
        const uint8_t txn = static_cast<uint8_t>(1 + i % 255);
        const tavo_emu::bytes frame = tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_REQUEST, txn,
                                                               tavo_emu::CTL_GET_VERSION_INFO, {});
        msg.resize(kSocketHeaderSize);
        // The length counts the control frame alone, without these eight bytes.
        put_host32(msg.data(), static_cast<uint32_t>(frame.size()));
        put_host32(msg.data() + 4, static_cast<uint32_t>(c.id()));
        msg.insert(msg.end(), frame.begin(), frame.end());
      } else {
        const tavo_msg_hdr hdr = tavo_client_make_hdr(
            TAVO_MSG_GET_VERSION_INFO, static_cast<uint32_t>(c.id()), static_cast<uint32_t>(i), 0);
        const tavo_cmd_data cmd = tavo_cmd_empty();
        msg = tavo_client_build_frame(c.id(), hdr, cmd.data(), cmd.size());
      }
      // Read after the message is built, so the sample covers the send, the daemon, the modem and
      // the receive, but not the client's own packing.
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
    // The relay run keeps this 1; for tavod it is replaced by the id the daemon hands out, which
    // the flooded frames must carry to reach this client.
    uint8_t id = 1;
    if (!daemon_.connect_client(&c)) return fail(err, "cannot connect");
    if (!relay_ && !daemon_.get_client_id(&c, kFloodService, 1, &id))
      return fail(err, "no client id");
    const tavo_emu::bytes frame =
        tavo_emu::make_frame(kFloodService, id, tavo_emu::bytes(kFramePayload, 0x3C));
    // The first reading comes after connecting and getting the id, which keeps that setup out of
    // the cost per frame.
    long long cpu_before = 0;
    long long cpu_after = 0;
    if (!daemon_cpu_ns(daemon_.pid(), &cpu_before))
      return fail(err, "cannot read the daemon's times");
    // Written by the pusher thread and read here after the join.
    std::atomic<bool> pushed_all{true};
    const bench_clock::time_point start = bench_clock::now();
    // Pushes from a second thread while this one receives, so the sockets in between need not hold
    // all 8000 frames at once.
    std::thread pusher([&] {
      for (int i = 0; i < kFloodFrames; ++i) {
        if (!daemon_.modem().push(0, frame)) pushed_all = false;
      }
    });
    // Stops at the full count or at the first receive that fails, so a lost frame ends the phase
    // with an error.
    int received = 0;
    while (received < kFloodFrames && recv_one(&c)) ++received;
    // Taken before the join, so that the time ends with the last frame received and not with the
    // thread's exit.
    const bench_clock::time_point end = bench_clock::now();
    // Must come before any return: destroying a std::thread that is still joinable ends the
    // process.
    pusher.join();
    if (received < kFloodFrames || !pushed_all) return fail(err, "the flood did not arrive whole");
    if (!daemon_cpu_ns(daemon_.pid(), &cpu_after))
      return fail(err, "cannot read the daemon's times");
    f->unicast_per_s = kFloodFrames / std::chrono::duration<double>(end - start).count();
    // Nanoseconds to microseconds, then per frame: 40,000,000 ns over 8000 frames is 5 us. It
    // covers the daemon's threads, not the modem's or the client's work.
    f->cpu_us_per_frame = static_cast<double>(cpu_after - cpu_before) / 1000.0 / kFloodFrames;
    return true;
  }

  // One frame for client id 0xFF at a time, until each of the owners has it.
  bool broadcasts(figures *f, std::string *err) {
    // Kept in a member rather than a local so that the connections outlast this phase and are
    // still open in idle().
    owners_.resize(kOwners);
    for (int i = 0; i < kOwners; ++i) {
      uint8_t id = 0;
      if (!daemon_.connect_client(&owners_[static_cast<size_t>(i)]))
        return fail(err, "cannot connect");
      // The id itself is not used, as the frames go to client id 0xFF; asking for one makes the
      // client an owner of the service.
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
      // Restarts the clock at the first counted broadcast, i = 20, leaving the warm-up out.
      if (i == warmup) start = bench_clock::now();
      if (!daemon_.modem().push(0, frame)) return fail(err, "the modem could not send");
      // Reading the owners in turn is enough: a frame for a later one waits in its socket. The
      // round lasts until the slowest delivery.
      for (tavo_client &c : owners_) {
        if (!recv_one(&c)) return fail(err, "a broadcast did not arrive");
      }
    }
    const double seconds = std::chrono::duration<double>(bench_clock::now() - start).count();
    // Counts deliveries, not broadcasts: 8 owners times 300 is 2400, so 0.1 s would give 24,000
    // per second.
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
    // Read last, so it shows the memory held after the floods and with the eight owners connected.
    f->rss_kb = static_cast<double>(status.vm_rss_kb);
    return true;
  }

  bool relay_;
  // Declared before owners_, and members are destroyed in reverse order, so the clients go before
  // the daemon they are connected to.
  bench_tavod daemon_;
  std::vector<tavo_client> owners_;
  std::vector<uint8_t> raw_;
};

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

// A printed row: its label and how to take its number from one run. Lambdas without captures
// convert to this plain function pointer.
struct figure_row {
  const char *name;
  double (*get)(const figures &);
};

// Printed in this order. Each getter reduces one run to one number, and main takes the median of
// those over the rounds, so the p90 row is a median of per-round p90s.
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
};

// A polyline of points (x, y) scaled into the box at (x0, y0) of w by h.
std::string svg_polyline(const std::vector<std::pair<double, double>> &points, double x_max,
                         double y_max, int x0, int y0, int w, int h, const char *colour) {
  std::string out = "<polyline fill=\"none\" stroke=\"" + std::string(colour) +
                    "\" stroke-width=\"1.5\" points=\"";
  char buf[64];
  // SVG's y grows downward, hence the subtraction: in a box at y0 = 40 with h = 260, a full value
  // lands at 40 and zero at 300. Values above the maximum are pinned to the box's edge.
  for (const auto &p : points) {
    std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x0 + w * std::min(p.first / x_max, 1.0),
                  y0 + h - h * std::min(p.second / y_max, 1.0));
    out += buf;
  }
  return out + "\"/>\n";
}

// The text goes into the markup unescaped, so callers must not pass characters such as < or &.
std::string svg_text(int x, int y, const std::string &text, const char *anchor = "start") {
  return "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
         "\" font-size=\"12\" text-anchor=\"" + anchor + "\">" + text + "</text>\n";
}

// Two panels: the distribution of every round trip of each (a cumulative curve), and the
// routed unicast throughput of each round.
void write_svg(const std::string &path, const std::vector<figures> &relay,
               const std::vector<figures> &tavod) {
  // Pools the samples of all rounds, unlike the table, which reduces each round first.
  std::vector<double> rt[2];
  for (int k = 0; k < 2; ++k) {
    for (const figures &f : k == 0 ? relay : tavod)
      rt[k].insert(rt[k].end(), f.round_trip_us.begin(), f.round_trip_us.end());
    std::sort(rt[k].begin(), rt[k].end());
  }
  // The axis ends a tenth beyond the larger 99th percentile, so a few extreme samples don't
  // squeeze the curves. The added 1 keeps the divisor above zero when there are no samples.
  const double x_max = std::max(quantile(rt[0], 0.99), quantile(rt[1], 0.99)) * 1.1 + 1;
  // Starts at 1 so that the scaling never divides by zero.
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
    // Thins long series to fewer than 800 points: 10,000 samples give a step of 25 and 400 points.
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
    // Rounds sit at x = 0 to rounds - 1, so ten rounds span the whole panel; a single round uses
    // 1.0 to avoid dividing by zero.
    svg += svg_polyline(points, rounds > 1 ? static_cast<double>(rounds - 1) : 1.0, y_max, 500, 40,
                        w, h, colour[k]);
  }
  for (int k = 0; k < 2; ++k) {
    svg += "<rect x=\"" + std::to_string(60 + 120 * k) +
           "\" y=\"345\" width=\"14\" height=\"8\" fill=\"" + colour[k] + "\"/>\n" +
           svg_text(80 + 120 * k, 354, label[k]);
  }
  svg += "</svg>\n";
  // The temporary stream is flushed and closed at the end of this statement.
  std::ofstream(path) << svg;
}

}  // namespace

// Exits with 2 for bad arguments or paths, and with 1 when a run fails, in which case neither
// table nor plot is made.
int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <bench_relay binary> [rounds] [svg path] [tavod binary]\n",
                 argv[0]);
    return 2;
  }
  // The programs run in their roots: the relay is named by its absolute path.
  char *relay_path = realpath(argv[1], nullptr);
  if (relay_path == nullptr) {
    std::fprintf(stderr, "no relay at %s\n", argv[1]);
    return 2;
  }
  const std::string relay_binary = relay_path;
  // realpath allocated the buffer because it was given null; the string above holds its own copy.
  std::free(relay_path);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string svg_path = argc > 3 ? argv[3] : "bench-compare.svg";
  std::string tavod_binary;
  if (argc > 4) {
    char *p = realpath(argv[4], nullptr);
    if (p == nullptr) {
      std::fprintf(stderr, "no tavod at %s\n", argv[4]);
      return 2;
    }
    tavod_binary = p;
    std::free(p);
  }
  std::vector<figures> results[2];  // 0 the relay, 1 tavod
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      // Rounds alternate which of the two goes first.
      const int which = (round + turn) % 2;
      // A new runner each turn gives each run its own daemon. Round 0 runs the relay and then
      // tavod, round 1 tavod and then the relay.
      runner r(which == 0, relay_binary, tavod_binary);
      figures f;
      std::string err;
      if (!r.run(&f, &err)) {
        std::fprintf(stderr, "round %d: %s\n", round + 1, err.c_str());
        return 1;
      }
      results[which].push_back(std::move(f));
    }
    // Progress goes to stderr, which leaves stdout to the results.
    std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
  }
  std::printf("%d interleaved rounds; medians over the rounds\n\n", rounds);
  std::printf("%-52s %14s %14s %12s\n", "figure", "relay", "tavod", "tavod/relay");
  for (const figure_row &row : kRows) {
    std::vector<double> v[2];
    for (int k = 0; k < 2; ++k) {
      for (const figures &f : results[k]) v[k].push_back(row.get(f));
    }
    const double m0 = median(v[0]);
    const double m1 = median(v[1]);
    char ratio[32];
    // A relay median of zero, possible for idle time, has no ratio and prints as "-". Above 1
    // means a larger figure for tavod, which is better for the throughput rows and worse for
    // latency, processor time and memory.
    if (m0 > 0) {
      std::snprintf(ratio, sizeof ratio, "%.2f", m1 / m0);
    } else {
      std::snprintf(ratio, sizeof ratio, "-");
    }
    std::printf("%-52s %14.1f %14.1f %12s\n", row.name, m0, m1, ratio);
  }
  write_svg(svg_path, results[0], results[1]);
  std::printf("\nplot: %s\n", svg_path.c_str());
  return 0;
}
