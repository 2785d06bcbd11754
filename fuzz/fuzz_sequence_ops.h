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
//   MODEM_ANSWER   port, which of the requests the modem holds on it, outcome (bit 0: failure
//                  of a request other than a release), id to grant (the modem picks the
//                  lowest free one when that one is taken or out of range)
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
// The daemon dies and init starts it again on the same root: its clients are gone, the modem
// keeps what it granted, and the new daemon reads the record of granted ids. Argument: mode;
// bit 0 set: the dying daemon was writing the record's next version, of which the first
// (mode >> 1) bytes reached the file.
constexpr unsigned char SEQ_OP_RESTART_BYTE = 0xFD;
// Runs the span operations that follow count times over, on the same bytes. Arguments:
// count - 1, span - 1 (modulo 4); a repeat inside a repeat is a no-operation.
constexpr unsigned char SEQ_OP_REPEAT_BYTE = 0xFC;
// The proxy sends the first bytes of its answer to one of the requests it holds and no more
// (its connection closes before the rest, or the frame is just slow). Arguments: which
// request, how many bytes (at least one, fewer than the frame).
constexpr unsigned char SEQ_OP_PROXY_CUT_ANSWER_BYTE = 0xFB;
