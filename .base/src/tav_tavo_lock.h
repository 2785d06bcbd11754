// The daemon's mutexes in the one order they are taken, over the checked mutex and guard of
// util/tav_util_lock.h.
//
// A thread that holds a mutex of this table takes only mutexes further down it:
//
//   1. tavo_reset_mutex           plain      tavo_modem_in_reset (the reset step, the end
//                                            of a port's reset; its SYNC request is written
//                                            after it is released)
//   2. tavo_client_list_mutex     recursive  tavo_client_list, the registry
//   3. tavo_conn_rec::mutex       recursive  a port's opening and its book's lists;
//                                            a thread holds at most one port's at a time
//   4. tav_ctl_conn_txns_rec::write_mutex    a port's control requests, from numbering one
//                                 plain      to the end of its write (the wire needs its ids
//                                            in increasing order); only senders take it
//   5. tav_ctl_conn_txns_rec::txn_mutex      a port's control transactions and last_txn_id;
//                                 plain      never held across a write, so that the receive
//                                            thread's lookup of an answer never waits for one
//   6. tavo_conn_rec::tx_mutex    plain      the status check and the write of one frame
//   7. tavo_client_send_mutex     plain      one send to a client
//   8. tavo_client_table_mutex    plain      the front end's client table, master_fd_set and
//                                            max_fd; nothing is called out to under it but
//                                            the log routine and send(2) without waiting
//   9. wake_lock_mutex, wake_unlock_mutex    one write to a wake-lock file; leaves
//      tav_proxy_mutex           plain      the proxy connection and its output queue; a leaf,
//                                            taken under tx_mutex by the write path; nothing
//                                            under it but send(2) without waiting and shutdown(2)
//  10. tavo_grants_file_mutex     plain      the record of granted ids: its directory and one
//                                            rewrite of its file; taken with at most 1 held
//  11. tavo_grants_mutex          plain      the record's in-memory sets; a leaf
//
// The log routine's own locks are leaves below all of these.
//
// Where a file sees both mutexes of a pair, their declarations carry this order
// (TAV_ACQUIRED_BEFORE/TAV_ACQUIRED_AFTER) and clang's -Wthread-safety-beta rejects code that
// takes them the other way round; functions that take a mutex themselves say so (TAV_EXCLUDES).
#pragma once

#include "util/tav_util_lock.h"
