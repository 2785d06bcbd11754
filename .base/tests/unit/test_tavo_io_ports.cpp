// Tests of the port tables and of the lookup of a port by network interface name.
#include <gtest/gtest.h>

#include "platform/tav_platform_tavo_io.h"

namespace {

struct name_case {
  const char *name;
  int conn_id;
};

TEST(TavoConnIdByName, MatchesWholeNamesIgnoringAsciiCase) {
  const name_case cases[] = {
      {"wanif_usb3", 21},
      {"WANIF_USB3", 21},
      {"Wanif_Usb3", 21},
      {"wAnIf_uSb3", 21},
      {"wanif_sdio3", 21},
      {"wanif0", 0},
      {"rev_wanif8", 17},
      {"rev_wanif_usb0", 26},
      {"rev_wanif_usb8", 34},
      {"wanif_zlnk1", 38},
      {"wanif2_usb7", 46},
      {"TAV_PROXY", 47},
      {"tav_proxy", 47},
      {"not used", 35},
      {"NOT USED", 35},
      // An extension or a cut of a table name is not that name.
      {"wanif_usb30", -1},
      {"wanif_usb3 ", -1},
      {"wanif_usb", -1},
      {"tav_prox", -1},
      {"tav_proxy0", -1},
      {"wanif", -1},
      {"not use", -1},
      {"wanif9", -1},
      // Case folding is ASCII only; the space is not folded to anything.
      {"not_used", -1},
      {"", -1},
  };
  for (const name_case &c : cases) {
    EXPECT_EQ(tav_linux_get_conn_id_by_name(c.name), c.conn_id) << '"' << c.name << '"';
  }
  EXPECT_EQ(tav_linux_get_conn_id_by_name(nullptr), -1);
}

TEST(TavoPortTable, EntriesCarryTheirIndexAndDefaults) {
  for (int i = 0; i < TAVO_PORT_COUNT; ++i) {
    EXPECT_EQ(tavo_port_table[i].conn_id, static_cast<uint32_t>(i));
    EXPECT_EQ(tavo_io_conn_table[i].fd, -1) << i;
    EXPECT_EQ(tavo_io_conn_table[i].flags.load(), 0u) << i;
    EXPECT_EQ(tavo_io_conn_table[i].rx_buf, nullptr) << i;
    EXPECT_EQ(tavo_io_conn_table[i].rx_buf_size, 0) << i;
  }

  struct row {
    int conn_id;
    const char *device;
    uint8_t transport;
    uint8_t enabled;
    uint8_t open_at_powerup;
    const char *path;
  };
  const row rows[] = {
      {0, "DATA5_CNTL", 0x03, 1, 1, "/dev/obccntl0"},
      {8, "OBC_WANIF_TETH", 0x03, 1, 0, "/dev/obccntl8"},
      {9, "DATA23_CNTL", 0x03, 0, 1, "/dev/obccnt_rev0"},
      {17, "DATA31_CNTL", 0x03, 0, 1, "/dev/obccnt_rev8"},
      {25, "EXO_DATA8_CNTL", 0x04, 1, 1, "/dev/sdioctl7"},
      {26, "EXO_DATA9_CNTL", 0x08, 0, 1, "/dev/hsicctl8"},
      {34, "EXO_DATA17_CNTL", 0x08, 0, 1, "/dev/hsicctl16"},
      {35, "EXO_DATA15_CNTL", 0x03, 0, 1, "/dev/obccntl12"},
      {36, "EXO_DATA16_CNTL", 0x03, 0, 1, "/dev/obccntl13"},
      {38, "ZLNK1", 0x10, 1, 1, "/dev/zlnkctl33"},
      {39, "EXO2_DATA1_CNTL", 0x04, 1, 1, "/dev/hsusbctl0"},
      {46, "EXO2_DATA8_CNTL", 0x04, 1, 1, "/dev/hsusbctl7"},
      {47, "TAV_PROXY", 0x1F, 1, 1, "/dev/socket/tavo_radio/proxy_tavo_connect_socket"},
  };
  for (const row &r : rows) {
    const tavo_port_info &port = tavo_port_table[r.conn_id];
    EXPECT_STREQ(port.device, r.device) << r.conn_id;
    EXPECT_EQ(port.transport, r.transport) << r.conn_id;
    EXPECT_EQ(port.enabled, r.enabled) << r.conn_id;
    EXPECT_EQ(port.open_at_powerup, r.open_at_powerup) << r.conn_id;
    EXPECT_STREQ(tavo_io_conn_table[r.conn_id].path, r.path) << r.conn_id;
  }
}

TEST(TavoPortTable, TransportGroups) {
  for (int i = 0; i < TAVO_PORT_COUNT; ++i) {
    uint8_t expected = TAVO_TRANSPORT_OBC;
    if ((i >= 18 && i <= 25) || (i >= 39 && i <= 46)) expected = TAVO_TRANSPORT_SDIO;
    if (i >= 26 && i <= 34) expected = TAVO_TRANSPORT_USB;
    if (i == 37 || i == 38) expected = TAVO_TRANSPORT_ZLNK;
    if (i == 47) expected = TAVO_TRANSPORT_ANY;
    EXPECT_EQ(tavo_port_table[i].transport, expected) << i;
  }
}

}  // namespace
