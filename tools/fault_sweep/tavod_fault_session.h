// One run of the fault sweep's fixed client session against tavod on the emulated modem, with
// or without one failed system call, and the checks that must hold after it.
#pragma once

#include <string>
#include <vector>

namespace tavod_fault {

struct session_options {
  std::string daemon;   // the tavod binary
  std::string preload;  // libtavod_fault_inject.so
  std::string root;     // a fresh directory of this run's own
  // Empty: the counting run (TAVOD_FAULT_COUNTS=<root>/counts). Else "KIND,THREAD,K,ERRNO".
  std::string inject;
  // The counting run's outcome, which an injection's run is held to: its log (a failure must
  // add a line naming it) and the daemon's descriptors and threads after the session.
  std::string reference_log;
  std::string reference_root;  // the counting run's root, which its log names
  int reference_fds = -1;
  int reference_threads = -1;
  // The daemon under "strace -f -c" (its summary in <root>/strace), to hold the library's
  // count beside the kernel's.
  bool strace = false;
};

struct session_result {
  bool reached = false;               // the injected call happened (always true when counting)
  std::string injected_line;          // the library's line for the failed call
  bool aborted = false;               // a failed operator new ended the daemon, by design
  std::vector<std::string> failures;  // the checks that did not hold, one line each
  std::vector<std::string> notes;     // what happened that the checks allow
  int fds = -1;                       // the daemon's descriptors and threads after the session
  int threads = -1;
};

// Runs the session once; the daemon is ended and the modem stopped before it returns. The
// root keeps the daemon's log ("tavod.stderr", "tavod.stderr.restart"), the library's report
// ("fault.report") and, for the counting run, the table ("counts").
session_result run_session(const session_options &opt);

}  // namespace tavod_fault
