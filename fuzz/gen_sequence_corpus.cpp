// Writes the seed inputs of fuzz_sequence into the directory named on the command line: a
// few stories the fuzzer then varies (register and get an id, answer it, reset in the
// middle, delete the requester before the answer, time-out and a late answer, the proxy's
// connection closing with requests waiting, the daemon restarting on its record, a client
// or a port running out of transactions or ids, the proxy's answer cut mid-frame).
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_sequence_ops.h"

namespace {

using bytes = std::vector<unsigned char>;

// Client c registers (raw indications on).
bytes reg(unsigned char c) { return {SEQ_OP_CLIENT_MSG, c, 4, 0, 0, 0, 0, 0, 1}; }
// Client c asks for an id of service svc on port index p.
bytes get_id(unsigned char c, unsigned char p, unsigned char svc) {
  return {SEQ_OP_CLIENT_MSG, c, 1, 0, p, 0, 0, 0, svc, 0};
}
bytes release_id(unsigned char c, unsigned char p, unsigned char svc, unsigned char id) {
  return {SEQ_OP_CLIENT_MSG, c, 2, 0, p, 0, 0, 0, svc, id};
}
bytes answer(unsigned char p, unsigned char pick, unsigned char outcome, unsigned char id) {
  return {SEQ_OP_MODEM_ANSWER, p, pick, outcome, id};
}

// The next span operations, count times over.
bytes repeat(int count, int span) {
  return {SEQ_OP_REPEAT_BYTE, static_cast<unsigned char>(count - 1),
          static_cast<unsigned char>(span - 1)};
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::vector<std::pair<const char *, bytes>> seeds = {
      {"grant", cat({reg(0), get_id(0, 0, 1), answer(0, 0, 0, 7)})},
      {"grant_release", cat({reg(0), get_id(0, 0, 1), answer(0, 0, 0, 7), release_id(0, 0, 1, 7),
                             answer(0, 0, 0, 7)})},
      {"two_clients", cat({reg(0), reg(1), get_id(0, 0, 1), get_id(1, 0, 1), answer(0, 1, 0, 3),
                           answer(0, 0, 0, 4)})},
      {"reset_mid_request", cat({reg(0),
                                 get_id(0, 1, 3),
                                 {SEQ_OP_RESET_DETECTED, 1},
                                 answer(1, 0, 0, 2),
                                 {SEQ_OP_SYNC, 1},
                                 get_id(0, 1, 3)})},
      {"requester_deleted",
       cat({reg(2), get_id(2, 0, 227), {SEQ_OP_DELETE_CLIENT, 2}, answer(0, 0, 0, 9)})},
      {"late_answer",
       cat({reg(3), get_id(3, 2, 1), {SEQ_OP_TIME, 31}, answer(2, 0, 0, 5), {SEQ_OP_TIME, 61}})},
      {"version_and_raw", cat({reg(1),
                               {SEQ_OP_CLIENT_MSG, 1, 10, 0, 0, 0, 0, 0, 0, 0},
                               {SEQ_OP_CLIENT_MSG, 1, 11, 0, 0, 0, 0, 0, 4, 9, 2, 1, 2, 3, 4},
                               answer(0, 0, 0, 0),
                               answer(0, 0, 1, 0)})},
      // A second port reports the reset after a request went out on it.
      {"late_port_reset_report", cat({reg(0),
                                      {SEQ_OP_RESET_DETECTED, 1},
                                      get_id(0, 0, 1),
                                      {SEQ_OP_RESET_DETECTED, 0},
                                      answer(0, 0, 0, 4),
                                      {SEQ_OP_SYNC, 0},
                                      {SEQ_OP_SYNC, 1}})},
      {"modem_bytes", cat({reg(0), {SEQ_OP_MODEM_BYTES, 2, 6, 0, 1, 5, 0, 0, 0, 0}})},
      // Two requests wait on the proxy when its connection closes; one is answered late.
      {"proxy_closed", cat({reg(1),
                            get_id(1, 2, 1),
                            get_id(1, 2, 3),
                            {SEQ_OP_PROXY_CLOSED_BYTE},
                            answer(2, 0, 0, 6),
                            get_id(1, 2, 1),
                            answer(2, 0, 0, 6)})},
      // The connection closes while a request's frame is being written to it.
      {"proxy_closes_in_write", cat({reg(1),
                                     get_id(1, 2, 1),
                                     {SEQ_OP_PROXY_CLOSES_IN_WRITE_BYTE},
                                     get_id(1, 2, 3),
                                     get_id(1, 2, 1),
                                     answer(2, 0, 0, 6)})},
      // The modem never answers: the time-out is the request's one reply.
      {"never_answered", cat({reg(0), get_id(0, 0, 1), {SEQ_OP_TIME, 61}})},
      // A client goes with an id granted: the id goes back to the modem.
      {"deleted_gives_back",
       cat({reg(0), get_id(0, 0, 1), answer(0, 0, 0, 7), {SEQ_OP_DELETE_CLIENT, 0}})},
      // The daemon dies holding a granted id; the next one reads the record and gives it back.
      {"restart_gives_back", cat({reg(0),
                                  get_id(0, 0, 1),
                                  answer(0, 0, 0, 7),
                                  get_id(1, 1, 2),
                                  answer(1, 0, 0, 3),
                                  {SEQ_OP_RESTART_BYTE, 0}})},
      // It dies while writing the record's next version, 10 bytes of it on file.
      {"restart_half_written",
       cat({reg(0), get_id(0, 0, 1), answer(0, 0, 0, 7), {SEQ_OP_RESTART_BYTE, 21}})},
      // It dies with a request out; the modem's answer reaches the next daemon, which
      // gives the id back.
      {"restart_then_answer",
       cat({reg(0), get_id(0, 0, 1), {SEQ_OP_RESTART_BYTE, 0}, answer(0, 0, 0, 9)})},
      // A client asks for more than its limit of transactions on a port.
      {"client_limit", cat({reg(0), repeat(70, 1), get_id(0, 0, 1)})},
      // Four clients take every transaction id of a port.
      {"txn_ids_run_out",
       cat({repeat(64, 1), get_id(0, 0, 1), repeat(64, 1), get_id(1, 0, 1), repeat(64, 1),
            get_id(2, 0, 1), repeat(64, 1), get_id(3, 0, 1), answer(0, 0, 0, 1), get_id(0, 0, 1)})},
      // One client is granted id after id of one service, past what it may hold.
      {"ids_run_out", cat({reg(0), repeat(40, 2), get_id(0, 1, 3), answer(1, 0, 0, 1)})},
      // The proxy's answer stops mid-frame and its connection closes: the next connection's
      // answer is read whole.
      {"proxy_cut_then_close", cat({reg(1),
                                    get_id(1, 2, 1),
                                    {SEQ_OP_PROXY_CUT_ANSWER_BYTE, 0, 5},
                                    {SEQ_OP_PROXY_CLOSED_BYTE},
                                    get_id(1, 2, 3),
                                    answer(2, 0, 0, 6)})},
  };
  for (const auto &s : seeds) {
    const std::string path = std::string(argv[1]) + "/" + s.first;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(s.second.data(), 1, s.second.size(), f) != s.second.size()) {
      std::perror(path.c_str());
      return 1;
    }
    std::fclose(f);
  }
  return 0;
}
