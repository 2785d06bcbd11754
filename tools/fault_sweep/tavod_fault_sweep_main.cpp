// tavod-fault-sweep: fails the daemon's system calls one at a time. One run of the fixed
// session counts the calls by kind and thread; then each injection runs the session again
// with exactly one call failed (the k-th of one kind in one thread, with one errno) and checks
// what must hold after it. Exit status 0 when every injection that was reached held.
//
//   tavod-fault-sweep --daemon PATH --preload PATH [--out DIR] [--cap N] [--jobs N]
//                     [--slice N] [--seed S] [--kind KIND] [--thread NAME]
//
// --cap: positions per kind and thread (64), spread over the session's calls; --slice N: only
// N injections, drawn across the kinds with the seed (printed; by default the time); --list 1:
// the counting run, then the injections chosen, one a line, none run. The
// failed injections keep their root under DIR (the daemon's log and the library's line); the
// others are removed. --kind and --thread keep to the injections of one kind or one thread.
//
//   tavod-fault-sweep --daemon PATH --preload PATH --one INJECTION --root DIR
//
// runs one session in DIR (INJECTION "KIND,THREAD,K,ERRNO", or "count" for the counting run) and
// prints its verdict; the sweep runs itself so for each injection. With --strace 1 the daemon
// runs under "strace -f -c" (its summary in DIR/strace; the library's table in DIR/counts), so
// that the two counts can be compared.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tavo_emu_root.h"
#include "tavod_fault_session.h"
#include "tavod_fault_table.h"

namespace {

using namespace tavod_fault;

struct options {
  std::string daemon;
  std::string preload;
  std::string out;
  std::string one;
  std::string root;
  std::string only_kind;
  std::string only_thread;
  // The counting run's outcome, handed to each injection's run.
  std::string reference_log;
  int reference_fds = -1;
  int reference_threads = -1;
  int cap = 64;
  int jobs = 4;
  int slice = 0;
  unsigned long seed = 0;
  bool seed_given = false;
  bool strace = false;
  bool list = false;
};

bool parse_args(int argc, char **argv, options *o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--daemon")
      o->daemon = v;
    else if (a == "--preload")
      o->preload = v;
    else if (a == "--out")
      o->out = v;
    else if (a == "--one")
      o->one = v;
    else if (a == "--root")
      o->root = v;
    else if (a == "--kind")
      o->only_kind = v;
    else if (a == "--strace")
      o->strace = v == "1";
    else if (a == "--list")
      o->list = v == "1";
    else if (a == "--thread")
      o->only_thread = v;
    else if (a == "--reference-log")
      o->reference_log = v;
    else if (a == "--reference-fds")
      o->reference_fds = std::atoi(v.c_str());
    else if (a == "--reference-threads")
      o->reference_threads = std::atoi(v.c_str());
    else if (a == "--cap")
      o->cap = std::atoi(v.c_str());
    else if (a == "--jobs")
      o->jobs = std::atoi(v.c_str());
    else if (a == "--slice")
      o->slice = std::atoi(v.c_str());
    else if (a == "--seed") {
      o->seed = std::strtoul(v.c_str(), nullptr, 10);
      o->seed_given = true;
    } else
      return false;
  }
  if (argc % 2 == 0) return false;
  return !o->daemon.empty() && !o->preload.empty() && o->cap > 0 && o->jobs > 0;
}

// The verdict of one run as the child prints it: a line per item.
int print_verdict(const session_result &r) {
  std::printf("reached %d\n", r.reached ? 1 : 0);
  if (!r.injected_line.empty()) std::printf("call %s\n", r.injected_line.c_str());
  if (r.aborted) std::printf("aborted 1\n");
  for (const std::string &f : r.failures) std::printf("fail %s\n", f.c_str());
  for (const std::string &n : r.notes) std::printf("note %s\n", n.c_str());
  std::printf("resources %d %d\n", r.fds, r.threads);
  return 0;
}

struct verdict {
  bool reached = false;
  bool aborted = false;
  int fds = -1;
  int threads = -1;
  std::string call;
  std::vector<std::string> failures;
  std::vector<std::string> notes;
};

verdict read_verdict(const std::string &text, int status) {
  verdict v;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    if (line == "reached 1") v.reached = true;
    if (line == "aborted 1") v.aborted = true;
    if (line.compare(0, 5, "call ") == 0) v.call = line.substr(5);
    if (line.compare(0, 5, "fail ") == 0) v.failures.push_back(line.substr(5));
    if (line.compare(0, 5, "note ") == 0) v.notes.push_back(line.substr(5));
    if (line.compare(0, 10, "resources ") == 0)
      std::sscanf(line.c_str() + 10, "%d %d", &v.fds, &v.threads);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    v.failures.push_back("the session's own run ended with status " + std::to_string(status));
  return v;
}

// Runs one session as a child process of the sweep, its verdict in <root>.verdict.
pid_t spawn_one(const options &o, const std::string &injection, const std::string &root) {
  const std::string out = root + ".verdict";
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
  std::vector<std::string> args = {"/proc/self/exe", "--daemon", o.daemon, "--preload", o.preload,
                                   "--one",          injection,  "--root", root};
  if (!o.reference_log.empty()) {
    for (const std::string &a :
         {std::string("--reference-log"), o.reference_log, std::string("--reference-fds"),
          std::to_string(o.reference_fds), std::string("--reference-threads"),
          std::to_string(o.reference_threads)})
      args.push_back(a);
  }
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  _exit(127);
}

// The positions of a kind in a thread that made calls of it: all of them up to the cap, else
// the cap's worth spread evenly from the first to the last (a cap of 1: the first).
std::vector<uint32_t> positions(uint32_t calls, int cap) {
  std::vector<uint32_t> out;
  if (calls == 0) return out;
  if (cap == 1) return {1};
  if (calls <= static_cast<uint32_t>(cap)) {
    for (uint32_t k = 1; k <= calls; ++k) out.push_back(k);
    return out;
  }
  for (int i = 0; i < cap; ++i) {
    const uint32_t k =
        1 + static_cast<uint32_t>((static_cast<uint64_t>(calls - 1) * static_cast<uint64_t>(i)) /
                                  static_cast<uint64_t>(cap - 1));
    if (out.empty() || out.back() != k) out.push_back(k);
  }
  return out;
}

// Injections that found a fault which is mended now: a slice always runs them. Where the
// place of the call among its kind varies with the build or the run, the call is named.
constexpr const char *kFoundFaults[] = {
    "read,tavod,1,EIO",  // a failed read of the exclusion list went unlogged
    "open:open@/tavod.log_flushed,tavod,1,EACCES",  // so did the log write-out file's open
    "poll,tavod-signal,1,ENOMEM",                   // the signal thread ended on a failed wait
    "read,tavod-signal,1,EIO",                      // ... and on a failed read of its pipe
    "write,tavod-signal,1,EIO",            // a signal whose byte the pipe refused went unlogged
    "open:fopen,tavod,5,EACCES",           // a property file that cannot be opened went unlogged
    "open,tavod-port0,1,EMFILE",           // a receive thread's own wake-lock descriptors
    "open,tavod-port1,2,EACCES",           // ... that cannot be opened went unlogged
    "poll:poll,tavod,1,ENOMEM",            // a failed look at a connecting process went unlogged
    "poll:poll,tavod-log,1,ENOMEM",        // a failed wait of the log writer went unlogged
    "open,tavod-signal,2,EACCES",          // the file naming the last dump: a failed open
    "rename:rename,tavod-signal,2,EIO",    // ... and a failed rename went unlogged
    "open:open@/dev/null,tavod,1,EMFILE",  // the low descriptors' placeholder went unlogged
    "open:open@/dev/null,tavod,2,ENFILE",  // so did the spare descriptor
    "memory:new(nothrow),tavod,1,ENOMEM",  // a log writer that cannot start went unlogged
    "memory:new(nothrow),tavod-port0,1,ENOMEM",         // an id the book had no memory for
    "memory:new[](nothrow),tavod-port0,1,ENOMEM",       // the record's rewrite ended the daemon
    "memory,tavod-port0,6,ENOMEM",                      // ... between a grant and its record
    "open:open@/dev/socket/tavo_radio,tavod,1,EACCES",  // the stale proxy sockets' folder
    "read,tavod-port1,1,EIO",    // a failed read of a port's wake event went unlogged
    "write,tavod-port1,39,EIO",  // a release whose port write failed was given up
};

struct kind_figures {
  std::set<std::string> positions;  // thread and k
  std::set<int> errnos;
  long injections = 0;
  long reached = 0;
  long survived = 0;
  long aborted = 0;  // of the survived: a failed operator new ended the daemon, by design
  long failed = 0;
};

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse_args(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: tavod-fault-sweep --daemon PATH --preload PATH [--out DIR] [--cap N] "
                 "[--jobs N] [--slice N] [--seed S] [--kind KIND] [--thread NAME] [--list 1]\n"
                 "       tavod-fault-sweep --daemon PATH --preload PATH --one INJECTION --root DIR "
                 "[--strace 1]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (!o.one.empty()) {
    session_options so;
    so.daemon = o.daemon;
    so.preload = o.preload;
    so.root = o.root;
    so.inject = o.one == "count" ? "" : o.one;
    if (!o.reference_log.empty()) {
      so.reference_log = tavo_emu::read_file(o.reference_log);
      so.reference_root = std::filesystem::path(o.reference_log).parent_path().string();
    }
    so.reference_fds = o.reference_fds;
    so.reference_threads = o.reference_threads;
    so.strace = o.strace;
    ::mkdir(so.root.c_str(), 0755);
    return print_verdict(run_session(so));
  }

  if (o.out.empty()) {
    char tmpl[] = "/tmp/tavod_fault_sweep_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    o.out = tmpl;
  }
  std::filesystem::create_directories(o.out);
  // The daemon's log names its root: the same spelling for every run.
  o.out = std::filesystem::absolute(o.out).lexically_normal().string();
  if (!o.seed_given) o.seed = static_cast<unsigned long>(std::time(nullptr));
  std::printf("fault sweep: %s, out %s, cap %d, seed %lu%s\n", o.daemon.c_str(), o.out.c_str(),
              o.cap, o.seed,
              o.slice > 0 ? (", slice of " + std::to_string(o.slice)).c_str() : ", every one");
  std::fflush(stdout);

  // The counting run, which must hold every check itself.
  const std::string count_root = o.out + "/count";
  std::filesystem::remove_all(count_root);
  int status = 0;
  const pid_t counter = spawn_one(o, "count", count_root);
  ::waitpid(counter, &status, 0);
  const verdict cv = read_verdict(tavo_emu::read_file(count_root + ".verdict"), status);
  const std::string counts = tavo_emu::read_file(count_root + "/counts");
  if (!cv.failures.empty() || counts.size() != sizeof(fault_table)) {
    std::printf("the counting run failed:\n");
    for (const std::string &f : cv.failures) std::printf("  %s\n", f.c_str());
    if (counts.size() != sizeof(fault_table)) std::printf("  no table of counts\n");
    return 1;
  }
  fault_table table;
  std::memcpy(&table, counts.data(), sizeof table);
  // The calls that failed by themselves in the counting run, with an errno of their kind:
  // failing one of them so again changes nothing, and is no injection.
  std::set<std::string> failed_anyway;
  {
    const std::string text = tavo_emu::read_file(count_root + "/counts.failed");
    size_t from = 0;
    while (from < text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      failed_anyway.insert(text.substr(from, end - from));
      from = end + 1;
    }
  }
  size_t skipped = 0;
  o.reference_log = count_root + "/tavod.stderr";
  o.reference_fds = cv.fds;
  o.reference_threads = cv.threads;

  std::printf("\nsystem calls of the session by thread and kind:\n%-16s", "thread");
  for (int k = 0; k < KIND_COUNT; ++k) std::printf(" %7s", kind_name(static_cast<kind>(k)));
  std::printf("\n");
  std::vector<injection> all;
  for (uint32_t r = 0; r < table.rows && r < MAX_ROWS; ++r) {
    const fault_row &row = table.row[r];
    const std::string name(row.name, strnlen(row.name, NAME_SIZE));
    std::printf("%-16s", name.c_str());
    for (int k = 0; k < KIND_COUNT; ++k) std::printf(" %7u", row.calls[k]);
    std::printf("\n");
    if (name.empty() || (!o.only_thread.empty() && name != o.only_thread)) continue;
    for (int k = 0; k < KIND_COUNT; ++k) {
      const kind what = static_cast<kind>(k);
      if (!o.only_kind.empty() && o.only_kind != kind_name(what)) continue;
      for (uint32_t pos : positions(row.calls[k], o.cap)) {
        for (int err : kind_errnos(what)) {
          injection inj;
          inj.what = what;
          inj.thread = name;
          inj.k = pos;
          inj.err = err;
          if (failed_anyway.count(injection_text(inj)) != 0) {
            ++skipped;
            continue;
          }
          all.push_back(inj);
        }
      }
    }
  }

  // The slice: drawn with the seed, the kinds taking turns.
  std::vector<injection> chosen = all;
  if (o.slice > 0 && static_cast<size_t>(o.slice) < all.size()) {
    // Each injection's place comes from the seed and the injection alone, so that a count
    // that differs a little between runs (the calls of a wait loop) leaves the others' places.
    const auto place = [&o](const injection &inj) {
      std::seed_seq seq{static_cast<uint32_t>(o.seed),
                        static_cast<uint32_t>(std::hash<std::string>()(injection_text(inj)))};
      std::mt19937 rng(seq);
      return rng();
    };
    std::map<int, std::vector<injection>> by_kind;
    for (const injection &inj : all) by_kind[static_cast<int>(inj.what)].push_back(inj);
    for (auto &group : by_kind) {
      std::sort(group.second.begin(), group.second.end(),
                [&place](const injection &a, const injection &b) { return place(a) < place(b); });
    }
    // The injections that once found a fault come first, where their thread made calls of
    // their kind; the draw fills the rest.
    chosen.clear();
    std::set<std::string> taken;
    for (const char *text : kFoundFaults) {
      injection inj;
      if (!parse_injection(text, &inj) || chosen.size() >= static_cast<size_t>(o.slice)) continue;
      bool made = false;
      for (uint32_t r = 0; r < table.rows && r < MAX_ROWS; ++r) {
        const fault_row &row = table.row[r];
        made = made || (inj.thread == std::string(row.name, strnlen(row.name, NAME_SIZE)) &&
                        row.calls[static_cast<int>(inj.what)] > 0);
      }
      if (made && taken.insert(injection_text(inj)).second) chosen.push_back(inj);
    }
    for (size_t round = 0; chosen.size() < static_cast<size_t>(o.slice); ++round) {
      bool any = false;
      for (auto &group : by_kind) {
        if (round >= group.second.size()) continue;
        any = true;
        if (chosen.size() < static_cast<size_t>(o.slice) &&
            taken.insert(injection_text(group.second[round])).second)
          chosen.push_back(group.second[round]);
      }
      if (!any) break;
    }
  }
  std::printf(
      "\n%zu injections of %zu (cap %d positions per kind and thread), %d at a time; "
      "%zu left out, their calls failed so in the counting run\n",
      chosen.size(), all.size(), o.cap, o.jobs, skipped);
  if (o.list) {
    for (const injection &inj : chosen) std::printf("%s\n", injection_text(inj).c_str());
    return 0;
  }
  std::fflush(stdout);

  // The injections, o.jobs at a time.
  std::map<int, kind_figures> figures;
  std::vector<std::string> failed;
  std::map<pid_t, size_t> running;
  size_t next = 0, done = 0;
  const auto started = std::chrono::steady_clock::now();
  while (next < chosen.size() || !running.empty()) {
    while (next < chosen.size() && running.size() < static_cast<size_t>(o.jobs)) {
      const std::string root = o.out + "/run" + std::to_string(next);
      std::filesystem::remove_all(root);
      running[spawn_one(o, injection_text(chosen[next]), root)] = next;
      ++next;
    }
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) break;
    auto it = running.find(pid);
    if (it == running.end()) continue;
    const size_t i = it->second;
    running.erase(it);
    const injection &inj = chosen[i];
    const std::string root = o.out + "/run" + std::to_string(i);
    const verdict v = read_verdict(tavo_emu::read_file(root + ".verdict"), status);
    kind_figures &f = figures[static_cast<int>(inj.what)];
    f.positions.insert(inj.thread + "#" + std::to_string(inj.k));
    f.errnos.insert(inj.err);
    ++f.injections;
    if (v.reached) ++f.reached;
    if (!v.failures.empty()) {
      ++f.failed;
      std::string text = injection_text(inj) + " (" + root + ")";
      if (!v.call.empty()) text += "\n    " + v.call;
      for (const std::string &why : v.failures) text += "\n    " + why;
      failed.push_back(text);
      std::printf("FAILED %s\n", text.c_str());
    } else {
      if (v.reached) ++f.survived;
      if (v.reached && v.aborted) ++f.aborted;
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
      std::filesystem::remove(root + ".verdict", ec);
    }
    ++done;
    if (done % 50 == 0) {
      const long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count());
      std::printf("  %zu of %zu done, %ld s\n", done, chosen.size(), secs);
    }
    std::fflush(stdout);
  }
  const long secs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count());

  std::printf("\n%-8s %9s %-32s %10s %8s %8s %8s %6s\n", "kind", "positions", "errnos",
              "injections", "reached", "survived", "aborted", "failed");
  long total_failed = 0;
  for (const auto &kf : figures) {
    std::string errnos;
    for (int e : kf.second.errnos) errnos += std::string(errnos.empty() ? "" : " ") + errno_name(e);
    std::printf("%-8s %9zu %-32s %10ld %8ld %8ld %8ld %6ld\n",
                kind_name(static_cast<kind>(kf.first)), kf.second.positions.size(), errnos.c_str(),
                kf.second.injections, kf.second.reached, kf.second.survived, kf.second.aborted,
                kf.second.failed);
    total_failed += kf.second.failed;
  }
  std::printf("%zu injections in %ld s, seed %lu, %ld failed\n", done, secs, o.seed, total_failed);
  return total_failed == 0 ? 0 : 1;
}
