/* A small client of tavod on the client library: it opens the radio listener, registers for
 * system indications, obtains a service client id, sends one service message, and prints
 * what arrives from its own poll loop until SIGINT or SIGTERM. When the daemon restarts, it
 * obtains a new id and sends again: ids are the client's to ask for, not the library's.
 *
 *   tavo_example_client [PORT [SERVICE]]     (default port 0, service 3)
 *
 * TAVOD_ROOT, when set, is the directory the daemon's paths lie under (a host build): the
 * library reads it, as the daemon does. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <tavo/client.h>

#define REQUEST_TIMEOUT_MS 5000

static int stop_pipe[2] = {-1, -1};
static uint32_t port = 0;
static uint32_t service = 3;

static void on_stop(int sig) {
  const int saved = errno;
  const char byte = (char)sig;
  if (write(stop_pipe[1], &byte, 1) < 0) {
    /* The pipe holds a byte already: the loop stops either way. */
  }
  errno = saved;
}

/* The service message this client sends once it holds an id. */
static void send_hello(tavoc_conn *conn, uint8_t client_id) {
  static const uint8_t hello[] = {0x01, 0x02, 0x03, 0x04};
  const int rc = tavoc_send(conn, port, service, client_id, hello, sizeof hello, NULL);
  if (rc == TAVOC_OK) {
    printf("sent %zu bytes\n", sizeof hello);
  } else {
    printf("send failed: %s\n", tavoc_strerror(rc));
  }
  fflush(stdout);
}

/* Completion of the get-client-id asked for after the daemon came back. */
static void on_client_id(tavoc_conn *conn, const tavoc_reply *reply, void *user) {
  (void)user;
  if (reply->status != TAVOC_OK) {
    printf("get client id failed: %s\n", tavoc_strerror(reply->status));
    fflush(stdout);
    return;
  }
  printf("client id %u on port %u service %u\n", reply->client_id, port, reply->service_id);
  fflush(stdout);
  send_hello(conn, reply->client_id);
}

static void on_event(tavoc_conn *conn, const tavoc_event *ev, void *user) {
  (void)user;
  switch (ev->kind) {
    case TAVOC_EVENT_DAEMON_GONE:
      printf("daemon gone%s\n", ev->reconnecting ? ", reconnecting" : "");
      break;
    case TAVOC_EVENT_DAEMON_BACK: {
      printf("daemon back id=%d\n", (int)ev->tavo_client_id);
      /* The old id went with the old daemon. From a callback only the asynchronous form. */
      const tavoc_request req = tavoc_req_get_client_id(port, service);
      const int rc = tavoc_call_async(conn, &req, REQUEST_TIMEOUT_MS, on_client_id, NULL, NULL);
      if (rc != TAVOC_OK) printf("get client id failed: %s\n", tavoc_strerror(rc));
      break;
    }
    case TAVOC_EVENT_SYS_IND:
      printf("indication %u\n", ev->sys_ind);
      break;
    case TAVOC_EVENT_SERVICE_MSG:
      printf("service message port=%u service=%u client_id=%u len=%zu\n", ev->header.conn_id,
             ev->header.service_id, ev->header.client_id, ev->len);
      break;
    case TAVOC_EVENT_SEND_FAILED:
      printf("service message refused: %d\n", (int)ev->header.result_code);
      break;
    default:
      printf("event %d\n", ev->kind);
      break;
  }
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (argc > 1) port = (uint32_t)strtoul(argv[1], NULL, 0);
  if (argc > 2) service = (uint32_t)strtoul(argv[2], NULL, 0);

  if (pipe(stop_pipe) != 0) return 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  /* A library older than the header may lack what the program uses; a newer one of the same
   * major version serves it as it is. */
  const uint32_t lib_version = tavoc_version();
  printf("library %u.%u, header %u.%u\n", (unsigned)(lib_version >> 16),
         (unsigned)(lib_version & 0xFFFF), (unsigned)TAVOC_VERSION_MAJOR,
         (unsigned)TAVOC_VERSION_MINOR);
  if ((lib_version >> 16) != TAVOC_VERSION_MAJOR || lib_version < TAVOC_VERSION) {
    fprintf(stderr, "tavo_example_client: the library is too old for this program\n");
    return 1;
  }

  tavoc_options opts;
  tavoc_options_init(&opts);
  opts.on_event = on_event;
  tavoc_conn *conn = NULL;
  int rc = tavoc_open(TAVOC_LISTENER_RADIO, &opts, &conn);
  if (rc != TAVOC_OK) {
    fprintf(stderr, "tavo_example_client: cannot connect: %s\n", tavoc_strerror(rc));
    return 1;
  }
  printf("connected id=%d\n", (int)tavoc_client_id(conn));

  /* Before the loop runs, the synchronous forms read for themselves. */
  const tavoc_request reg = tavoc_req_register(0);
  rc = tavoc_call(conn, &reg, REQUEST_TIMEOUT_MS, NULL);
  if (rc != TAVOC_OK) {
    fprintf(stderr, "tavo_example_client: register: %s\n", tavoc_strerror(rc));
    tavoc_close(conn);
    return 1;
  }
  const tavoc_request get = tavoc_req_get_client_id(port, service);
  tavoc_reply reply;
  tavoc_reply_init(&reply);
  rc = tavoc_call(conn, &get, REQUEST_TIMEOUT_MS, &reply);
  if (rc != TAVOC_OK) {
    fprintf(stderr, "tavo_example_client: get client id: %s\n", tavoc_strerror(rc));
    tavoc_close(conn);
    return 1;
  }
  on_client_id(conn, &reply, NULL);

  /* The loop: the library's descriptor and the stop pipe. */
  for (;;) {
    struct pollfd fds[2] = {{tavoc_fd(conn), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) tavoc_dispatch(conn);
  }
  printf("stopping\n");
  tavoc_close(conn);
  return 0;
}
