// The operations of a fuzz_sequence input, shared by the fuzzer and its seed generator.
#pragma once

#include <cstddef>

// Client connections an input speaks through.
constexpr size_t SEQ_CLIENT_COUNT = 4;

// The first byte of each operation, modulo SEQ_OP_COUNT. Arguments, in order:
//   CLIENT_MSG     client, message id, named client, port, service, client id, flags, then
//                  the message's own bytes (register: raw flag; get/release: service, id;
//                  service or raw request: length and body, a raw one after txn and msg id)
//   MODEM_BYTES    port, u16 LE length, that many bytes read on the port
//   MODEM_ANSWER   port, which pending request, outcome (bit 0: failure), granted id
//   RESET_DETECTED port;  RESET_CLEARED port;  SYNC port;  DELETE_CLIENT client
//   TIME           seconds that pass
enum seq_op : unsigned char {
  SEQ_OP_CLIENT_MSG,
  SEQ_OP_MODEM_BYTES,
  SEQ_OP_MODEM_ANSWER,
  SEQ_OP_RESET_DETECTED,
  SEQ_OP_RESET_CLEARED,
  SEQ_OP_SYNC,
  SEQ_OP_DELETE_CLIENT,
  SEQ_OP_TIME,
  SEQ_OP_COUNT,
};

// A first byte of this value is no operation of the modulo above, so that the inputs written
// before it keep their meaning: the proxy's connection closes (port 47's receive thread
// reports it) and the next one opens at once. No arguments.
constexpr unsigned char SEQ_OP_PROXY_CLOSED_BYTE = 0xFF;
// Likewise: the proxy's connection closes in the middle of the next operation's first write
// to port 47, after the frame went into its queue. No arguments.
constexpr unsigned char SEQ_OP_PROXY_CLOSES_IN_WRITE_BYTE = 0xFE;
