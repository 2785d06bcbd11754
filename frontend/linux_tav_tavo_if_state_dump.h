// The state dump that SIGUSR2 asks for: ports, client connections, the book, pending control
// transactions and the totals since start, written through the log routine.
#pragma once

// Start-up is over: the tables the dump reads are set up. Called on the main thread before
// it enters the main loop; a dump asked for before then says so and shows nothing.
void linux_tav_tavo_if_state_dump_ready();

// Writes one dump: a "tavod state dump begin seq=N" line, one small line per port, client
// connection, book entry and pending transaction, a totals line, and the matching end line.
// Runs on the signal thread; each module's state is copied under that module's lock for
// the time of the copy only, and nothing is logged while a lock is held.
void linux_tav_tavo_if_dump_state();

// Starts the capture to a ring of files when "persist.vendor.tavod.capture" is "1" (into
// "/data/vendor/tavod/capture-N.pcapng") or, on a host build, when TAVOD_CAPTURE names a
// file prefix. Called once at start-up, on the main thread.
void linux_tav_tavo_if_start_capture();

// SIGUSR2's handler: like SIGUSR1's, it only writes the signal's byte to the signal pipe.
void linux_tav_tavo_if_state_dump_signal_handler(int sig);
