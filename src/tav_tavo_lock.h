// The daemon's mutexes in the one order they are taken, over the checked mutex and guard of
// util/tav_util_lock.h.
//
// A thread that holds a mutex of this table takes only mutexes further down it. Each row's
// rank (tav_lock_rank in util/tav_util_lock.h) gives the order to the run-time check of the
// debug and sanitizer builds, which aborts on a mutex taken out of it with both names; no
// mutex is recursive, and mutexes of one row are never held together:
//
//   1. tavo_reset_mutex           RESET      tavo_modem_in_reset (the reset step, the end
//                                            of a port's reset; its SYNC request is written
//                                            after it is released)
//   2. tavo_client_list_mutex     REGISTRY   tavo_client_list, the registry
//   3. tavo_conn_rec::mutex       PORT       a port's opening and its book's lists;
//                                            a thread holds at most one port's at a time
//   4. tav_ctl_conn_txns_rec::write_mutex    a port's control requests, from numbering one
//                                 CTL_WRITE  to the end of its write (the wire needs its ids
//                                            in increasing order); only senders take it
//   5. tav_ctl_conn_txns_rec::txn_mutex      a port's control transactions and last_txn_id;
//                                 CTL_TXN    never held across a write, so that the receive
//                                            thread's lookup of an answer never waits for one
//   6. tavo_conn_rec::tx_mutex    PORT_TX    the status check and the hand-over of one
//                                            frame to the port layer, which never waits for
//                                            room: it writes the frame at once, non-blocking,
//                                            only while the port's writes are quick, and
//                                            queues it otherwise
//   7. client_send_lock           CLIENT_SEND one per client connection (front end): one
//                                            frame's send to it, or the flush of its queue;
//                                            a thread holds at most one
//   8. tavo_client_table_mutex    CLIENT_TABLE the front end's client table, master_fd_set
//                                            and max_fd; nothing is called out to under it
//                                            but the log routine and the flush's send(2),
//                                            which never waits
//   9. wake_lock_mutex, wake_unlock_mutex    one write to a wake-lock file; leaves
//                                 PORT_IO
//      tav_proxy_mutex           PORT_IO    the proxy connection and its output queue; a leaf,
//                                            taken under tx_mutex by the write path; nothing
//                                            under it but send(2) without waiting and shutdown(2)
//      tavo_io_tx_port::mutex    PORT_IO    a device port's write queue and waiting budget; a
//                                            leaf, taken under tx_mutex by the write path and
//                                            alone by the port's receive thread; both write
//                                            frames with it let go
//  10. tavo_grants_file_mutex     GRANTS_FILE the record of granted ids: its directory and one
//                                            rewrite of its file; taken with at most 1 held
//  11. tavo_grants_mutex          GRANTS     the record's in-memory sets; a leaf
//
// The log routine's own locks (LOG) are leaves below all of these.
//
// Where a file sees both mutexes of a pair, their declarations carry this order
// (TAV_ACQUIRED_BEFORE/TAV_ACQUIRED_AFTER) and clang's -Wthread-safety-beta rejects code that
// takes them the other way round; functions that take a mutex themselves say so (TAV_EXCLUDES).
#pragma once

#include "util/tav_util_lock.h"
