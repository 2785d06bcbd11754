// End-to-end fixture of the receive-path tests: builds the modem's control messages and
// checks the frames clients receive.
#include "tests/e2e/tavod_rx_fixture.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "util/tav_util_wire.h"

// Builds the control frames that the emulated modem sends and checks, frame by frame, what the
// daemon passes on to its clients. The builders wrap items into control messages. The checks that
// receive take the next frame from a client's socket and compare its header and body, so a test
// has to call them in the order the frames arrive. Each step returns an AssertionResult and stops
// at its first failure, so the caller's assertion shows the values received beside those expected.
tavo_emu::bytes tavod_rx_response(uint8_t txn, uint16_t msg_id, uint16_t result, uint16_t error,
                                  const tavo_emu::bytes &items) {
  return tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_RESPONSE, txn, msg_id,
                                  tavod_cat({tavo_emu::make_result_tlv(result, error), items}));
}

// The grant is a successful response whose item of type 1 holds two bytes, the service before the
// id: service 3 with id 7 gives the value 03 07.
tavo_emu::bytes tavod_rx_grant(uint8_t txn, uint8_t service, uint8_t client_id) {
  return tavod_rx_response(txn, tavo_emu::CTL_GET_CLIENT_ID, 0, 0,
                           tavo_emu::make_tlv(1, {service, client_id}));
}

tavo_emu::bytes tavod_rx_indication(uint16_t ind_id, const tavo_emu::bytes &items) {
  return tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_INDICATION, 0, ind_id, items);
}

tavo_emu::bytes tavod_cat(const std::vector<tavo_emu::bytes> &parts) {
  tavo_emu::bytes out;
  for (const tavo_emu::bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

::testing::AssertionResult tavod_rx_fixture::start_ports() {
  ::testing::AssertionResult started = start();
  if (!started) return started;
  // The SYNC requests are taken here so that the next expect_frame on a port sees what the test
  // itself caused. The second byte of the expected frame counts what follows the first: 0B is 11
  // of the 12 bytes.
  for (int port : modem_ports) {
    if (port == tavo_emu::PROXY_PORT) continue;
    ::testing::AssertionResult sync = expect_frame(port, "01 0B 00 00 00 00 00 01 27 00 00 00");
    if (!sync) return sync;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult tavod_rx_fixture::version_request(tavo_client *c, uint32_t clnt_txn,
                                                             uint8_t txn) {
  ::testing::AssertionResult sent =
      send_request(c, TAVO_MSG_GET_VERSION_INFO, 0, clnt_txn, tavo_cmd_empty());
  if (!sent) return sent;
  // clnt_txn is the client's own number, while txn is the one the daemon writes on the port. They
  // are counted apart, so the frame is checked against txn alone.
  return expect_frame(0, tavod_with_txn("01 0B 00 00 00 00 00 TT 21 00 00 00", txn));
}

::testing::AssertionResult tavod_rx_fixture::connect_registered(tavo_client *c,
                                                                uint32_t raw_ind_enabled) {
  ::testing::AssertionResult connected = connect_client(c);
  if (!connected) return connected;
  if (c->send_register(0, raw_ind_enabled) != 0) {
    return ::testing::AssertionFailure() << "could not send the registration";
  }
  // Taking the reply here leaves the client's next frame to be the first one routed or indicated
  // to it.
  return tavod_expect_reply(c, TAVO_MSG_REGISTER_CLIENT, 0, 0);
}

::testing::AssertionResult tavod_rx_fixture::expect_routed(tavo_client *c, uint32_t conn_id,
                                                           uint32_t service, uint8_t client_id,
                                                           uint8_t control_flags,
                                                           const tavo_emu::bytes &payload) {
  tavo_client_frame f;
  const int rc = c->recv_frame(&f, TAVOD_WAIT_MS);
  if (rc != 0) return ::testing::AssertionFailure() << "nothing routed: recv_frame " << rc;
  const tavo_msg_hdr &h = f.hdr;
  // Fields that a routed message leaves at zero are compared too, so a leftover value from a reply
  // fails the check. The client's id must stand both in the socket header and in the message
  // header.
  if (h.msg_id != TAVO_MSG_SERVICE || h.tavo_client_id != static_cast<uint32_t>(c->id()) ||
      f.sock_client_id != c->id() || h.clnt_txn != 0 || h.result_code != 0 || h.tav_err_code != 0 ||
      h.conn_id != conn_id || h.service_id != service || h.client_id != client_id ||
      h.control_flags != control_flags || h.reserved[0] != 0 || h.reserved[1] != 0 ||
      f.body != payload) {
    // The int() casts make the uint8_t ids and flags print as numbers; streamed as they are they
    // would come out as characters.
    return ::testing::AssertionFailure()
           << "routed msg_id=" << h.msg_id << " id=" << h.tavo_client_id
           << " clnt_txn=" << h.clnt_txn << " result=" << h.result_code << " conn_id=" << h.conn_id
           << " service=" << h.service_id << " client_id=" << int(h.client_id)
           << " flags=" << int(h.control_flags) << " body=" << tavo_emu::to_hex(f.body)
           << "; expected conn_id=" << conn_id << " service=" << service
           << " client_id=" << int(client_id) << " flags=" << int(control_flags)
           << " body=" << tavo_emu::to_hex(payload) << " for client " << c->id();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult tavod_rx_fixture::expect_sys_ind(tavo_client *c, uint32_t ind,
                                                            uint32_t word0, uint32_t word1) {
  tavo_client_frame f;
  const int rc = c->recv_frame(&f, TAVOD_WAIT_MS);
  if (rc != 0) {
    return ::testing::AssertionFailure() << "no indication " << ind << ": recv_frame " << rc;
  }
  // The expected block has its full size, so a body with the right words but another length fails
  // as well.
  std::vector<uint8_t> block(TAVO_CMD_DATA_SIZE, 0);
  put_host32(block.data(), word0);
  put_host32(block.data() + 4, word1);
  const tavo_msg_hdr &h = f.hdr;
  // A system indication belongs to no port: its conn_id is all ones, which the command-line client
  // prints as -1.
  if (h.msg_id != ind || h.tavo_client_id != static_cast<uint32_t>(c->id()) ||
      f.sock_client_id != c->id() || h.clnt_txn != 0 || h.result_code != 0 || h.tav_err_code != 0 ||
      h.conn_id != 0xFFFFFFFFu || h.service_id != 0 || h.client_id != 0 || h.control_flags != 0 ||
      f.body != block) {
    // Eight bytes cover both words. The size test keeps the end iterator inside a shorter body, so
    // one of 3 bytes prints just those 3.
    return ::testing::AssertionFailure()
           << "got msg_id=" << h.msg_id << " conn_id=" << h.conn_id << " clnt_txn=" << h.clnt_txn
           << " service=" << h.service_id << " body starts "
           << tavo_emu::to_hex(tavo_emu::bytes(
                  f.body.begin(), f.body.begin() + (f.body.size() < 8 ? f.body.size() : 8)))
           << "; expected indication " << ind << " with words " << word0 << ", " << word1;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult tavod_rx_fixture::expect_sync_marker(
    int port, const std::vector<tavo_client *> &cs, const std::vector<tavo_client *> &raw) {
  const tavo_emu::bytes ind = tavod_rx_indication(tavo_emu::CTL_SYNC);
  if (!modem().push(port, ind)) return ::testing::AssertionFailure() << "could not push SYNC";
  // Clients that asked for raw indications get the control message alone, so the frame header is
  // cut from what was pushed.
  const tavo_emu::bytes msg(ind.begin() + tavo_emu::FRAME_HEADER_SIZE, ind.end());
  // Each check takes one frame, and a client in both lists gets the raw frame first. With the
  // loops swapped, expect_sys_ind would read the raw frame and fail.
  for (tavo_client *c : raw) {
    ::testing::AssertionResult forwarded =
        expect_routed(c, static_cast<uint32_t>(port), 0, 0, 0, msg);
    if (!forwarded) return forwarded << " (raw SYNC indication)";
  }
  for (tavo_client *c : cs) {
    ::testing::AssertionResult marker = expect_sys_ind(c, TAVO_SYS_IND_SYNC);
    if (!marker) return marker;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult tavod_rx_fixture::expect_quiet(tavo_client *c) {
  pollfd p{c->fd(), POLLIN, 0};
  // A time-out of 0 sees just what has already arrived, so this proves something only after a step
  // that shows the daemon is past the earlier input, such as expect_sync_marker.
  if (::poll(&p, 1, 0) != 0) {
    tavo_client_frame f;
    c->recv_frame(&f, 0);
    return ::testing::AssertionFailure()
           << "client " << c->id() << " has a frame waiting: msg_id=" << f.hdr.msg_id
           << " clnt_txn=" << f.hdr.clnt_txn << " body=" << tavo_emu::to_hex(f.body);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult tavod_rx_fixture::state_dump(int seq, std::vector<std::string> *out) {
  if (::kill(daemon_pid(), SIGUSR2) != 0) {
    return ::testing::AssertionFailure() << "kill: " << std::strerror(errno);
  }
  const std::string begin = "tavod state dump begin seq=" + std::to_string(seq);
  const std::string end = "tavod state dump end seq=" + std::to_string(seq);
  // Once the end marker is in the log, the lines of the dump before it are there to be read.
  if (!wait_for_log(end)) return ::testing::AssertionFailure() << "no \"" << end << "\"";
  bool inside = false;
  out->clear();
  for (const tavod_log_line &l : log_lines(tavod_sink::android)) {
    // The markers begin with "tavod state " too, so they are compared before the prefix test;
    // otherwise the end marker would be collected as a state line.
    if (l.text == begin) {
      inside = true;
    } else if (l.text == end) {
      return ::testing::AssertionSuccess();
    } else if (inside && l.text.rfind("tavod state ", 0) == 0) {
      out->push_back(l.text);
    }
  }
  return ::testing::AssertionFailure() << "no \"" << begin << "\" before the end marker";
}
