// End-to-end fixture with an emulated modem: the handset root carries the device files of the
// ports a test asks for (and the proxy stand-in for port 47), and tavod runs against them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavo_emu_modem.h"
#include "tests/e2e/tavod_fixture.h"

// Bytes from hex text; blanks are ignored. An unreadable text gives no bytes.
tavo_emu::bytes tavod_bytes(const std::string &hex);

// hex with every "TT" replaced by the transaction id txn, in two hex digits.
std::string tavod_with_txn(std::string hex, uint8_t txn);

// Waits until needle occurs at least min_count times in the file at path, or the deadline
// passes. Usable from any thread: it keeps no state of a fixture.
bool tavod_wait_file_count(const std::string &path, const std::string &needle, int min_count,
                           int timeout_ms = TAVOD_WAIT_MS);
// How often needle occurs in text.
int tavod_count_in(const std::string &text, const std::string &needle);

// The next frame c receives is the successful reply to its get-client-id request clnt_txn on
// conn_id, granting client_id of service.
::testing::AssertionResult tavod_expect_grant(tavo_client *c, uint32_t conn_id, uint32_t clnt_txn,
                                              uint8_t service, uint8_t client_id);

class tavod_modem_fixture : public tavod_fixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Set before start(): the ports whose device files exist (47: the proxy stand-in). By
  // default port 0, the one port that start-up waits for without a baseband; the exclusion
  // list is empty, so port 0 is opened.
  std::vector<int> modem_ports = {0};
  // Whether the modem's control service answers by itself (as a modem does). Off, a test
  // scripts every answer.
  bool modem_answers = true;

  tavo_emu::modem &modem() { return *modem_; }

  // The next frame the daemon wrote on port equals the bytes of hex.
  ::testing::AssertionResult expect_frame(int port, const std::string &hex);
  // The daemon's log shows that it read a block of size bytes on port.
  bool wait_rx(int port, int size, int min_count = 1);

  // Sends a control request (msg_id 1..11) for port with the client's own id in the header.
  ::testing::AssertionResult send_request(tavo_client *c, uint32_t msg_id, uint32_t conn_id,
                                          uint32_t clnt_txn, const std::vector<uint8_t> &body);
  // Obtains a service client id on a port whose modem answers are scripted: sends the
  // get-client-id request for service, checks its bytes (txn_id expected_txn), answers it as
  // the modem granting client_id, and checks the client's reply.
  ::testing::AssertionResult obtain_client_id(tavo_client *c, uint32_t conn_id, uint8_t service,
                                              uint8_t client_id, uint8_t expected_txn,
                                              uint32_t clnt_txn);
  // Asks for an id of service on port of a modem that answers by itself and waits for the
  // reply; the id granted, or -1 when the reply is a failure or does not come.
  int get_id(tavo_client *c, uint32_t port, uint8_t service, uint32_t clnt_txn);
  // Makes the device of port present after start-up, at the path the daemon opens.
  bool add_device(int port, const std::string &baseband = "");

 private:
  std::unique_ptr<tavo_emu::modem> modem_;
};
