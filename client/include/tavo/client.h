/* The tavod client library: one connection of a client stack to the daemon, with requests
 * that complete, indications and routed service messages as events, the caller's own event
 * loop or a thread of the library, and the connection kept across a daemon restart.
 *
 * C11 and C++. Every name starts with tavoc_ (TAVOC_ for constants).
 *
 * Growth
 *   Options, requests, replies and events begin with their size: the library of a later
 *   version, whose structures have more fields at their end, reads and writes only as much
 *   as the program's header knew. Fill them with tavoc_options_init, the tavoc_req_*
 *   builders and tavoc_reply_init (all inline, so that they use the program's sizes); an
 *   event's size is the library's, and a program reads the fields its header knows.
 *
 * Threading model
 *   Every entry point may be called from any thread. The library's state is guarded by one
 *   mutex per connection; no lock of the library is held while a callback runs.
 *   Callbacks (events and completions) run on the thread that is processing input:
 *     - the thread inside tavoc_dispatch(), when the caller runs its own loop;
 *     - a thread blocked in a synchronous request (tavoc_call) while no other thread is
 *       processing input and no library thread runs: it reads for itself, and delivers
 *       whatever else arrives meanwhile;
 *     - the library's thread, after tavoc_start_thread(); then nothing else delivers.
 *   The callbacks of one connection never run at the same time: one thread at a time
 *   processes its input.
 *   From a callback a caller may: send service messages, start asynchronous requests,
 *   read the connection's id and descriptor. It may not: make synchronous requests
 *   (TAVOC_E_IN_CALLBACK), call tavoc_dispatch (TAVOC_E_IN_CALLBACK) or tavoc_close
 *   (ignored there).
 *   tavoc_close must be the last call on a connection: no other thread may be inside a call
 *   on it then (the library's thread is stopped by it).
 *
 * Daemon restart
 *   When the daemon closes the connection (it was killed or restarted), every pending
 *   request completes with TAVOC_E_DAEMON_GONE and a TAVOC_EVENT_DAEMON_GONE event follows:
 *   the connection's id and every service client id it held are gone. With reconnection on
 *   (the default), the library tries again after TAVOC_RECONNECT_MIN_MS, doubling the wait
 *   after each failure up to TAVOC_RECONNECT_MAX_MS; once connected it registers again as
 *   the stack had registered, and reports TAVOC_EVENT_DAEMON_BACK. Service client ids are
 *   never obtained again by the library: the stack decides. With reconnection off, the
 *   connection stays closed and every request fails with TAVOC_E_DAEMON_GONE.
 */
#ifndef TAVO_CLIENT_H
#define TAVO_CLIENT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define TAVOC_API __attribute__((visibility("default")))
#else
#define TAVOC_API
#endif

#define TAVOC_VERSION_MAJOR 1
#define TAVOC_VERSION_MINOR 1
/* The version this header describes, as tavoc_version() reports the library's. */
#define TAVOC_VERSION ((TAVOC_VERSION_MAJOR << 16) | TAVOC_VERSION_MINOR)

/* Time-outs of requests: TAVOC_DEFAULT_TIMEOUT takes the connection's default
 * (tavoc_options.default_timeout_ms), TAVOC_NO_TIMEOUT waits without limit. */
#define TAVOC_DEFAULT_TIMEOUT 0
#define TAVOC_NO_TIMEOUT (-1)
#define TAVOC_DEFAULT_TIMEOUT_MS 5000

/* Frames that cannot go out at once (the daemon does not read) wait in the connection's
 * outgoing queue, up to this many bytes; a request or message that would pass the bound is
 * refused with TAVOC_E_BUSY. The library never blocks on a send. */
#define TAVOC_MAX_QUEUED_BYTES 65536

/* Reconnection back-off after the daemon went away: first wait, and the longest wait. */
#define TAVOC_RECONNECT_MIN_MS 100
#define TAVOC_RECONNECT_MAX_MS 5000

#define TAVOC_PORT_COUNT 48           /* conn_id 0..47 */
#define TAVOC_BLOCK_SIZE 808          /* the command and reply block */
#define TAVOC_MAX_VERSIONS 45         /* entries of a version list */
#define TAVOC_MAX_PWR_SAVE_VALUES 398 /* values of a config-power-save request */
#define TAVOC_MAX_MSG_SIZE 5080       /* largest service or raw control message sent */
#define TAVOC_MAX_RAW_SIZE 5120       /* largest raw control response kept in a reply */

/* The four listener families of the daemon. */
typedef enum tavoc_listener {
  TAVOC_LISTENER_RADIO = 0,
  TAVOC_LISTENER_AUDIO = 1,
  TAVOC_LISTENER_BLUETOOTH = 2,
  TAVOC_LISTENER_GPS = 3
} tavoc_listener;

/* Results of the library's calls and of completed requests. */
typedef enum tavoc_status {
  TAVOC_OK = 0,
  TAVOC_E_BAD_ARGUMENT = -1,  /* a bad argument, or a call the connection's state forbids */
  TAVOC_E_REFUSED = -2,       /* the daemon refused the request (daemon_code says why) */
  TAVOC_E_MODEM = -3,         /* the modem reported failure (modem_error holds its code) */
  TAVOC_E_TIMEOUT = -4,       /* no answer within the request's time-out */
  TAVOC_E_DAEMON_GONE = -5,   /* the daemon closed the connection */
  TAVOC_E_CLOSED = -6,        /* the connection was closed by tavoc_close */
  TAVOC_E_SYSTEM = -7,        /* a system call failed (errno says which) */
  TAVOC_E_IN_CALLBACK = -8,   /* a blocking call was made from a callback */
  TAVOC_E_BAD_REPLY = -9,     /* the daemon's answer could not be read */
  TAVOC_E_BUSY = -10,         /* the outgoing queue is full (TAVOC_MAX_QUEUED_BYTES) */
  TAVOC_E_NO_DAEMON = -11,    /* no listener at the path, or nobody accepting (errno kept) */
  TAVOC_E_BIND = -12,         /* the client's own socket could not be bound (errno kept) */
  TAVOC_E_PATH_TOO_LONG = -13 /* a socket path does not fit an address (errno ENAMETOOLONG) */
} tavoc_status;

/* The library's version, (major << 16) | minor: a program may compare it with TAVOC_VERSION
 * of the header it was built against. */
TAVOC_API uint32_t tavoc_version(void);

/* A fixed English text for a tavoc_status value (also for unknown values). */
TAVOC_API const char *tavoc_strerror(int status);

/* The daemon's own codes in daemon_code. */
#define TAVOC_DAEMON_FAILURE (-1)       /* general failure */
#define TAVOC_DAEMON_MODEM_FAILURE (-2) /* the modem reported failure */
#define TAVOC_DAEMON_PORT_INACTIVE (-5) /* port inactive or in reset */

/* Requests; the values are the daemon's message ids. */
typedef enum tavoc_request_kind {
  TAVOC_REQ_GET_CLIENT_ID = 1,
  TAVOC_REQ_RELEASE_CLIENT_ID = 2,
  TAVOC_REQ_SET_DATA_FORMAT = 3,
  TAVOC_REQ_REGISTER = 4,
  TAVOC_REQ_UNREGISTER = 5,
  TAVOC_REQ_REG_PWR_SAVE_MODE = 6,
  TAVOC_REQ_CONFIG_PWR_SAVE = 7,
  TAVOC_REQ_SET_PWR_SAVE_MODE = 8,
  TAVOC_REQ_GET_PWR_SAVE_MODE = 9,
  TAVOC_REQ_GET_VERSION_INFO = 10,
  TAVOC_REQ_RAW_CTL = 11
} tavoc_request_kind;

/* One request. Build it with a tavoc_req_* function; the fields a kind does not use are
 * zero. The pointers need to stay valid only during the call that sends the request. */
typedef struct tavoc_request {
  size_t size;            /* sizeof(tavoc_request) of the program's header: set by the builders */
  int kind;               /* tavoc_request_kind */
  uint32_t conn_id;       /* port 0..47 (register and unregister: 0) */
  uint32_t service_id;    /* get / release client id */
  uint8_t client_id;      /* release client id */
  uint32_t raw_ind;       /* register: 1 also asks for raw control indications */
  uint32_t value;         /* set-data-format: QoS header state; power-save requests */
  uint16_t link_protocol; /* set-data-format */
  uint8_t byte4;          /* config-power-save */
  uint32_t value_count;   /* config-power-save: values[0..value_count) */
  const uint16_t *values;
  const uint8_t *raw; /* raw control message (control header and items) */
  size_t raw_len;
} tavoc_request;

static inline tavoc_request tavoc_req_of_kind(int kind, uint32_t conn_id) {
  tavoc_request r;
  memset(&r, 0, sizeof r);
  r.size = sizeof r;
  r.kind = kind;
  r.conn_id = conn_id;
  return r;
}
static inline tavoc_request tavoc_req_register(uint32_t raw_ind) {
  tavoc_request r = tavoc_req_of_kind(TAVOC_REQ_REGISTER, 0);
  r.raw_ind = raw_ind;
  return r;
}
static inline tavoc_request tavoc_req_unregister(void) {
  return tavoc_req_of_kind(TAVOC_REQ_UNREGISTER, 0);
}
static inline tavoc_request tavoc_req_get_client_id(uint32_t conn_id, uint32_t service_id) {
  tavoc_request r = tavoc_req_of_kind(TAVOC_REQ_GET_CLIENT_ID, conn_id);
  r.service_id = service_id;
  return r;
}
static inline tavoc_request tavoc_req_release_client_id(uint32_t conn_id, uint32_t service_id,
                                                        uint8_t client_id) {
  tavoc_request r = tavoc_req_of_kind(TAVOC_REQ_RELEASE_CLIENT_ID, conn_id);
  r.service_id = service_id;
  r.client_id = client_id;
  return r;
}
static inline tavoc_request tavoc_req_set_data_format(uint32_t conn_id, uint32_t qos_header_state,
                                                      uint16_t link_protocol) {
  tavoc_request r = tavoc_req_of_kind(TAVOC_REQ_SET_DATA_FORMAT, conn_id);
  r.value = qos_header_state;
  r.link_protocol = link_protocol;
  return r;
}
static inline tavoc_request tavoc_req_reg_pwr_save_mode(uint32_t conn_id, uint32_t value) {
  tavoc_request r = tavoc_req_of_kind(TAVOC_REQ_REG_PWR_SAVE_MODE, conn_id);
  r.value = value;
  return r;
}
static inline tavoc_request tavoc_req_config_pwr_save(uint32_t conn_id, uint32_t value,
                                                      uint8_t byte4, const uint16_t *values,
                                                      uint32_t value_count) {
  tavoc_request r = tavoc_req_of_kind(TAVOC_REQ_CONFIG_PWR_SAVE, conn_id);
  r.value = value;
  r.byte4 = byte4;
  r.values = values;
  r.value_count = value_count;
  return r;
}
static inline tavoc_request tavoc_req_set_pwr_save_mode(uint32_t conn_id, uint32_t value) {
  tavoc_request r = tavoc_req_of_kind(TAVOC_REQ_SET_PWR_SAVE_MODE, conn_id);
  r.value = value;
  return r;
}
static inline tavoc_request tavoc_req_get_pwr_save_mode(uint32_t conn_id) {
  return tavoc_req_of_kind(TAVOC_REQ_GET_PWR_SAVE_MODE, conn_id);
}
static inline tavoc_request tavoc_req_get_version_info(uint32_t conn_id) {
  return tavoc_req_of_kind(TAVOC_REQ_GET_VERSION_INFO, conn_id);
}
static inline tavoc_request tavoc_req_raw_ctl(uint32_t conn_id, const uint8_t *msg, size_t len) {
  tavoc_request r = tavoc_req_of_kind(TAVOC_REQ_RAW_CTL, conn_id);
  r.raw = msg;
  r.raw_len = len;
  return r;
}

/* The header of a message from the daemon, as received. */
typedef struct tavoc_msg_header {
  int32_t sock_client_id; /* the id in the socket header: the receiving connection's */
  uint32_t msg_id;
  uint32_t tavo_client_id;
  uint32_t clnt_txn;
  int32_t result_code;
  int32_t tav_err_code;
  uint32_t conn_id;
  uint32_t service_id;
  uint8_t client_id;
  uint8_t control_flags;
} tavoc_msg_header;

typedef struct tavoc_version_entry {
  uint8_t service_id;
  uint16_t major;
  uint16_t minor;
} tavoc_version_entry;

/* The control header of a raw control response or indication. */
typedef struct tavoc_ctl_header {
  uint8_t ctl_flags; /* 1 response, 2 indication */
  uint8_t txn_id;
  uint16_t msg_id;
  uint16_t srvc_msg_len;
} tavoc_ctl_header;

/* A completed request, decoded. A plain value: it may be copied and kept. A reply handed to
 * tavoc_call is set up by tavoc_reply_init first. */
typedef struct tavoc_reply {
  size_t size;         /* how much of it the library may write: set by tavoc_reply_init */
  int status;          /* tavoc_status */
  int kind;            /* tavoc_request_kind */
  uint32_t clnt_txn;   /* the library's number of the request */
  int32_t daemon_code; /* the daemon's result code (TAVOC_DAEMON_*), 0 on success */
  int32_t modem_error; /* the modem's error code with TAVOC_E_MODEM, else 0 */
  int has_header;      /* 1 when an answer arrived: header and block hold it */
  tavoc_msg_header header;
  /* get-client-id: the granted id and its service */
  uint8_t client_id;
  uint32_t service_id;
  uint16_t link_protocol; /* set-data-format */
  uint32_t pwr_save_mode; /* get-power-save-mode */
  uint32_t version_count; /* get-version-info */
  tavoc_version_entry versions[TAVOC_MAX_VERSIONS];
  uint8_t block[TAVOC_BLOCK_SIZE]; /* the reply block of requests 1..10 */
  /* raw control request: the modem's whole control message, and its header */
  tavoc_ctl_header raw_header;
  size_t raw_len;
  uint8_t raw[TAVOC_MAX_RAW_SIZE];
} tavoc_reply;

static inline void tavoc_reply_init(tavoc_reply *r) {
  memset(r, 0, offsetof(tavoc_reply, raw));
  r->size = sizeof *r;
}

typedef enum tavoc_event_kind {
  TAVOC_EVENT_DAEMON_GONE = 1,     /* reconnecting says whether the library tries again */
  TAVOC_EVENT_DAEMON_BACK = 2,     /* connected and registered again; tavo_client_id is new */
  TAVOC_EVENT_SYS_IND = 3,         /* sys_ind 12..15; words of the power-save indication */
  TAVOC_EVENT_RAW_IND = 4,         /* a raw control indication: ctl and data */
  TAVOC_EVENT_SERVICE_MSG = 5,     /* a routed service message: data */
  TAVOC_EVENT_UNMATCHED_REPLY = 6, /* an answer for no pending request (late or unknown) */
  TAVOC_EVENT_SEND_FAILED = 7      /* the daemon refused a service message (clnt_txn) */
} tavoc_event_kind;

/* System indications in sys_ind. */
#define TAVOC_SYS_IND_PWR_SAVE_MODE 12
#define TAVOC_SYS_IND_SYNC 13
#define TAVOC_SYS_IND_MODEM_RESET 14
#define TAVOC_SYS_IND_MODEM_OUT_OF_RESET 15

/* One event. data points into the library's buffer and is valid during the callback only. */
typedef struct tavoc_event {
  size_t size;             /* sizeof(tavoc_event) of the library */
  int kind;                /* tavoc_event_kind */
  tavoc_msg_header header; /* of the message behind the event (zero for GONE and BACK) */
  uint32_t sys_ind;        /* SYS_IND */
  uint32_t word0, word1;   /* SYS_IND 12: the two values */
  tavoc_ctl_header ctl;    /* RAW_IND (and UNMATCHED raw responses) */
  int reconnecting;        /* DAEMON_GONE */
  int32_t tavo_client_id;  /* DAEMON_BACK: the connection's new id */
  const uint8_t *data;     /* SERVICE_MSG, RAW_IND, UNMATCHED: the payload */
  size_t len;
} tavoc_event;

typedef struct tavoc_conn tavoc_conn;

typedef void (*tavoc_event_fn)(tavoc_conn *conn, const tavoc_event *event, void *user);
typedef void (*tavoc_done_fn)(tavoc_conn *conn, const tavoc_reply *reply, void *user);

/* Options of tavoc_open. Always fill them with tavoc_options_init first: it sets size, by
 * which a library of a later version tells the fields this program knows from its own. */
typedef struct tavoc_options {
  size_t size;      /* sizeof(tavoc_options) of the caller's header: set by tavoc_options_init */
  const char *root; /* host use: directory the platform paths lie under; NULL: $TAVOD_ROOT if
                       set and not empty, else "/" (as the daemon reads it) */
  const char *listener_path; /* a listener path instead of the family's (root not applied) */
  /* The daemon takes only clients bound to a file-system path, and removes the file when it
   * accepts. bind_path: that one path, bound again on each reconnection; NULL (default): a
   * fresh unpredictable name for each attempt, in bind_dir, else in the listener's own
   * directory (where the stacks make theirs on a device). The library removes only a file
   * it made itself: checked by owner and inode. */
  const char *bind_path;
  const char *bind_dir;
  int reconnect;           /* 1 (default): reconnect after the daemon went away */
  int connect_timeout_ms;  /* bound of tavoc_open's wait for the client id (default 5000) */
  int default_timeout_ms;  /* what TAVOC_DEFAULT_TIMEOUT means (default 5000) */
  tavoc_event_fn on_event; /* may be NULL */
  void *user;              /* handed to on_event */
} tavoc_options;

/* Fills the size bytes at o with the defaults, size included. */
TAVOC_API void tavoc_options_init_size(tavoc_options *o, size_t size);
static inline void tavoc_options_init(tavoc_options *o) { tavoc_options_init_size(o, sizeof *o); }

/* Connects to the listener of family (or opts->listener_path) and reads the client id.
 * opts may be NULL (defaults). Returns TAVOC_OK with *out set, or a tavoc_status:
 * TAVOC_E_NO_DAEMON, TAVOC_E_BIND and TAVOC_E_PATH_TOO_LONG keep the failing call's errno;
 * TAVOC_E_DAEMON_GONE: the daemon closed the connection before it gave an id. */
TAVOC_API int tavoc_open(int family, const tavoc_options *opts, tavoc_conn **out);
/* Stops the library's thread, completes every pending request with TAVOC_E_CLOSED, closes
 * the socket (and removes the bound file) and frees the connection. NULL is ignored. */
TAVOC_API void tavoc_close(tavoc_conn *conn);

/* A descriptor that becomes readable when the connection has work: input, a request's
 * time-out or a reconnection attempt due. It stays the same across reconnections. Poll it
 * for reading and call tavoc_dispatch. */
TAVOC_API int tavoc_fd(const tavoc_conn *conn);
/* Processes what is ready without blocking and runs the callbacks. Returns TAVOC_OK (also
 * when another thread was processing), or TAVOC_E_IN_CALLBACK / TAVOC_E_BAD_ARGUMENT (the
 * library's thread runs). */
TAVOC_API int tavoc_dispatch(tavoc_conn *conn);
/* Starts a thread of the library that waits on the descriptor and dispatches. */
TAVOC_API int tavoc_start_thread(tavoc_conn *conn);

/* The connection's id from the daemon, or -1 while the daemon is gone. */
TAVOC_API int32_t tavoc_client_id(const tavoc_conn *conn);
/* 1 while connected (and registered again after a restart), else 0. */
TAVOC_API int tavoc_connected(const tavoc_conn *conn);

/* Sends a request and waits at most timeout_ms (or TAVOC_DEFAULT_TIMEOUT, TAVOC_NO_TIMEOUT)
 * for its answer; a frame the daemon does not take in that time is given up too. Returns
 * the request's status; reply (may be NULL; else set up by tavoc_reply_init) receives the
 * decoded answer, and is not touched after the call returned. raw[] beyond raw_len is left
 * as it was. */
TAVOC_API int tavoc_call(tavoc_conn *conn, const tavoc_request *req, int timeout_ms,
                         tavoc_reply *reply);
/* Queues a request and returns at once, never blocking. done runs exactly once with its
 * reply, on the thread that processes input, when it is answered, times out after
 * timeout_ms (or TAVOC_DEFAULT_TIMEOUT, TAVOC_NO_TIMEOUT), the daemon goes away or the
 * connection is closed. Returns TAVOC_OK with *clnt_txn (may be NULL) set to the request's
 * number; on any other result (TAVOC_E_BUSY: the outgoing queue is full) done never runs. */
TAVOC_API int tavoc_call_async(tavoc_conn *conn, const tavoc_request *req, int timeout_ms,
                               tavoc_done_fn done, void *user, uint32_t *clnt_txn);

/* Takes back an asynchronous request that has not ended: TAVOC_OK, and its done never runs
 * (an answer that comes later is an UNMATCHED_REPLY event). TAVOC_E_BAD_ARGUMENT when no
 * such request is pending: it ended, or its done is running. */
TAVOC_API int tavoc_cancel(tavoc_conn *conn, uint32_t clnt_txn);

/* Queues a service message on (conn_id, service_id, client_id), never blocking
 * (TAVOC_E_BUSY when the outgoing queue is full). The daemon answers only a
 * refusal, as TAVOC_EVENT_SEND_FAILED with the message's clnt_txn (*clnt_txn, may be NULL). */
TAVOC_API int tavoc_send(tavoc_conn *conn, uint32_t conn_id, uint32_t service_id, uint8_t client_id,
                         const void *msg, size_t len, uint32_t *clnt_txn);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_CLIENT_H */
