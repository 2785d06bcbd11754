// A tavo-client session: the commands of the command line, parsed before anything is sent,
// and run in order on one connection of the client library, with every frame received
// printed as one line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "tools/tavo_client/tavo_client.h"
#include "tavo/client.h"
#include "tavo_client_cli_format.h"

enum class tavo_cli_op {
  register_client,
  unregister_client,
  get_id,
  release,
  send,
  raw,  // raw PORT HEXBYTES and raw-file PORT FILE
  version,
  set_data_format,
  reg_pwr_save,
  config_pwr_save,
  set_pwr_save,
  get_pwr_save,
  listen,
  monitor,
  capture,  // prints where the last flight-recorder dump went; needs no connection
};

// One parsed command. Fields that the command does not use stay zero.
struct tavo_cli_command {
  tavo_cli_op op = tavo_cli_op::register_client;
  uint32_t raw_ind = 0;  // register raw: 1
  uint32_t port = 0;     // conn_id
  uint32_t service = 0;
  uint32_t client_id = 0;
  bool last_id = false;          // ID given as "last": the id of the latest granted get-id
  std::vector<uint8_t> bytes;    // send and raw: the message; raw-file: the file's bytes
  uint32_t count = 0;            // listen N
  uint32_t value = 0;            // set-data-format QOS; the power-save requests' VALUE
  uint32_t link_protocol = 0;    // set-data-format LINK
  uint32_t byte4 = 0;            // config-pwr-save BYTE
  std::vector<uint16_t> values;  // config-pwr-save V,V,...
};

// Parses one command argument ("get-id 0 3"). Returns false with *err set when it cannot.
// raw-file reads its file here, so that an unreadable file stops the run before it connects.
bool tavo_cli_parse_command(const std::string &text, tavo_cli_command *out, std::string *err);

// The capture command: reads the line that the daemon's last state dump left beside its
// flight-recorder dump ("<root>/data/vendor/tavod/tavod-last") and prints where the dump
// went. Returns 0, or 1 (with a line on err) when no dump was made yet.
int tavo_cli_capture(const std::string &root, tavo_cli_style style, FILE *out, FILE *err);

// Hex text to bytes: pairs of hex digits, ':' allowed between pairs. False when unreadable
// or empty.
bool tavo_cli_parse_hex(const std::string &text, std::vector<uint8_t> *out);

// How a session runs and prints.
struct tavo_cli_options {
  int timeout_ms = 5000;  // bound of each wait for a reply or a listened-for frame
  tavo_cli_style style = tavo_cli_style::human;
  uint32_t monitor_count = 0;  // monitor: frames to print after its register reply; 0 = all
  int stop_fd = -1;            // monitor ends when this descriptor becomes readable
};

// What the library delivered on the connection, in its order: every message of the daemon
// as a frame (answers and events alike), and whether the daemon closed the connection.
// Filled by the callbacks below, on the thread that runs the session.
struct tavo_cli_inbox {
  std::deque<tavo_client_frame> frames;
  bool closed = false;
};
// The connection's event callback; user is the inbox.
void tavo_cli_on_event(tavoc_conn *conn, const tavoc_event *ev, void *user);

// Runs commands on a connection opened with tavo_cli_on_event and inbox (reconnection off),
// writing one line per frame to out and failures to err. Returns 0 when every command got
// what it waited for (a monitor: when it printed its count of frames or was stopped), 1
// otherwise (it stops at the first failure).
int tavo_cli_run(tavoc_conn *conn, tavo_cli_inbox *inbox,
                 const std::vector<tavo_cli_command> &commands, const tavo_cli_options &opts,
                 FILE *out, FILE *err);
