// The book of service clients: which client owns which service client id of each port. The
// book's file is the only code that walks or frees its nodes; every operation takes the port's
// mutex (tav_tavo_conn_mutex).
#pragma once

#include <cstdint>
#include <vector>

#include "src/tav_tavo.h"
#include "src/tav_tavo_conn.h"

// The list index of a service (0..43 as is, 227 at 44, 45 for none).
int tav_tavo_get_book_keep_srvc_id(int service_id);
// The service of a list index: the index itself for 1..43, 227 for index 44.
uint32_t tav_tavo_book_index_srvc_id(int index);
// Books client_id of service_id on conn_id for tavo_client_id, within its process's limit and
// its uid's share (asked of the front end, which takes the client table's lock). 0 when
// booked, else -1. Takes the port's mutex; the _locked variant expects it held.
tavo_result tav_tavo_add_tav_service_client(uint32_t conn_id, int service_id, uint8_t client_id,
                                            uint32_t tavo_client_id)
    TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));
tavo_result tav_tavo_add_tav_service_client_locked(uint32_t conn_id, int service_id,
                                                   uint8_t client_id, uint32_t tavo_client_id)
    TAV_REQUIRES(*tav_tavo_conn_mutex(conn_id));
// Takes client_id of service_id on conn_id off tavo_client_id's node. 0 when it was there,
// else -1. Takes the port's mutex; the _locked variant expects it held.
tavo_result tav_tavo_remove_tav_service_client(uint32_t conn_id, int service_id, uint8_t client_id,
                                               uint32_t tavo_client_id)
    TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));
tavo_result tav_tavo_remove_tav_service_client_locked(uint32_t conn_id, int service_id,
                                                      uint8_t client_id, uint32_t tavo_client_id)
    TAV_REQUIRES(*tav_tavo_conn_mutex(conn_id));
// True when some client holds client_id of service_id on conn_id in the book.
bool tav_tavo_book_id_held(uint32_t conn_id, int service_id, uint8_t client_id)
    TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));
// True when tavo_client_id holds client_id of service_id on conn_id in the book.
bool tav_tavo_owns_tav_service_client(uint32_t conn_id, int service_id, uint8_t client_id,
                                      uint32_t tavo_client_id)
    TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));
// The owners a frame goes to, copied out of the book: each owner's node holds at least one id
// of the service, of which the modem grants at most TAVO_SRVC_CLIENT_IDS.
constexpr int TAVO_BOOK_OWNERS_MAX = TAVO_SRVC_CLIENT_IDS;
typedef uint32_t tav_tavo_book_owners[TAVO_BOOK_OWNERS_MAX];
// Copies the owners of a frame of the service at list index on conn_id: for client_id 0xFF
// every owner of an id of the service, in list order; otherwise the owner of client_id.
// Returns how many were copied (0: no owner). Takes the port's mutex for the copy only, so
// that the frame is sent with no lock of the core held.
int tav_tavo_book_copy_owners(uint32_t conn_id, int index, uint8_t client_id,
                              tav_tavo_book_owners *out)
    TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));
// Runs after the port's mutex is released, for each id taken off the book.
typedef void (*tav_tavo_book_release_fn)(uint32_t conn_id, uint32_t service_id, uint8_t client_id);
// Takes every id that tavo_client_id owns on any port off the book, calling release for
// each once the port's ids are off its book and its mutex is released.
void tav_tavo_book_take_client(uint32_t tavo_client_id, tav_tavo_book_release_fn release);
// Drops every node of the port's book, telling nobody.
void tav_tavo_book_clear_port(uint32_t conn_id) TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));
// The book's lists: all empty; its deinit drops every node.
void tav_tavo_book_init();
void tav_tavo_book_deinit();
// Drops every node of every port's book, one port at a time, telling nobody (modem reset).
void tav_tavo_forget_all_tav_service_clients();
// Runs with the port's mutex held, for each node of the port's book.
typedef void (*tav_tavo_book_visit_fn)(int index, const clnt_srv_info &node, void *ctx);
// Visits every node of the port's book, list by list, each in list order.
void tav_tavo_book_walk(uint32_t conn_id, tav_tavo_book_visit_fn fn, void *ctx)
    TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));

// One owner of ids of one service on a port (tav_tavo_book.cpp).
struct tav_tavo_book_entry {
  uint32_t service_id;
  uint32_t tavo_client_id;
  uint8_t client_ids[TAVO_SRVC_CLIENT_SLOTS];  // TAVO_FREE_SLOT where none
};
// For the state dump: appends the port's book, service by service, newest owner first. Any
// thread; takes the port's mutex for the copy only; never blocks.
void tav_tavo_book_copy(uint32_t conn_id, std::vector<tav_tavo_book_entry> *out)
    TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));
