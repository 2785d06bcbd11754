// End-to-end fixture of the receive-path tests: the daemon against the emulated modem, and the
// exchanges that routing, control responses, indications and resets share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/tavod_modem_fixture.h"

// A control response of the modem: the result item {result, error}, then the given items.
tavo_emu::bytes tavod_rx_response(uint8_t txn, uint16_t msg_id, uint16_t result, uint16_t error,
                                  const tavo_emu::bytes &items = {});
// The modem's get-client-id response granting client_id of service.
tavo_emu::bytes tavod_rx_grant(uint8_t txn, uint8_t service, uint8_t client_id);
// A control indication of the modem (txn_id 0).
tavo_emu::bytes tavod_rx_indication(uint16_t ind_id, const tavo_emu::bytes &items = {});
// Concatenation of byte blocks.
tavo_emu::bytes tavod_cat(const std::vector<tavo_emu::bytes> &parts);

class tavod_rx_fixture : public tavod_modem_fixture {
 protected:
  // Starts the daemon and takes the SYNC request, txn_id 1, that opening each port of
  // modem_ports but the proxy's wrote.
  ::testing::AssertionResult start_ports();

  // Sends a version request on port 0 and checks that the daemon wrote it with txn_id txn.
  ::testing::AssertionResult version_request(tavo_client *c, uint32_t clnt_txn, uint8_t txn);

  // Connects c and registers it for system indications (raw control indications when raw).
  ::testing::AssertionResult connect_registered(tavo_client *c, uint32_t raw_ind_enabled = 0);

  // The next frame c receives is a service message routed from the modem.
  ::testing::AssertionResult expect_routed(tavo_client *c, uint32_t conn_id, uint32_t service,
                                           uint8_t client_id, uint8_t control_flags,
                                           const tavo_emu::bytes &payload);
  // The next frame c receives is system indication ind, with a block whose words 0 and 1 are
  // word0 and word1 and whose other bytes are zero.
  ::testing::AssertionResult expect_sys_ind(tavo_client *c, uint32_t ind, uint32_t word0 = 0,
                                            uint32_t word1 = 0);
  // A SYNC indication outside a reset reaches every registered client as indication 13, after
  // everything the daemon read on the port before it: the next frame of each client in cs is
  // that 13 (after the raw SYNC indication for those that asked for raw ones).
  ::testing::AssertionResult expect_sync_marker(int port, const std::vector<tavo_client *> &cs,
                                                const std::vector<tavo_client *> &raw = {});
  // Nothing is waiting on c's socket.
  ::testing::AssertionResult expect_quiet(tavo_client *c);

  // Asks for a state dump (SIGUSR2), waits for the end marker of dump seq and returns the
  // "tavod state " lines between its markers.
  ::testing::AssertionResult state_dump(int seq, std::vector<std::string> *out);
};
