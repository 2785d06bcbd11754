// A tavo-client session: the commands of the command line, parsed before anything is sent,
// and run in order on one connection, with every frame received printed as one line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/tavo_client.h"

enum class tavo_cli_op {
  register_client,
  unregister_client,
  get_id,
  release,
  send,
  raw,
  version,
  listen,
};

// One parsed command. Fields that the command does not use stay zero.
struct tavo_cli_command {
  tavo_cli_op op = tavo_cli_op::register_client;
  uint32_t raw_ind = 0;  // register raw: 1
  uint32_t port = 0;     // conn_id
  uint32_t service = 0;
  uint32_t client_id = 0;
  bool last_id = false;  // ID given as "last": the id of the latest granted get-id
  std::vector<uint8_t> bytes;
  uint32_t count = 0;  // listen N
};

// Parses one command argument ("get-id 0 3"). Returns false with *err set when it cannot.
bool tavo_cli_parse_command(const std::string &text, tavo_cli_command *out, std::string *err);

// Hex text to bytes: pairs of hex digits, ':' allowed between pairs. False when unreadable
// or empty.
bool tavo_cli_parse_hex(const std::string &text, std::vector<uint8_t> *out);

// One received frame as its output line, without the newline.
std::string tavo_cli_describe_frame(const tavo_client_frame &f);

// Runs commands on a connected client, writing one line per frame to out and failures to
// err. Returns 0 when every command got what it waited for, 1 otherwise (it stops at the
// first failure).
int tavo_cli_run(tavo_client *client, const std::vector<tavo_cli_command> &commands, int timeout_ms,
                 FILE *out, FILE *err);
