// The port tables (each port, its I/O record, its interface names) and the lookup by interface
// name.
#include <cstddef>
#include <cstdio>

#include "platform/tav_platform_tavo_io.h"

// Index = conn_id. Start-up adjusts transport and enabled to the handset's port plan.
tavo_port_info tavo_port_table[TAVO_PORT_COUNT] = {
    {"DATA5_CNTL", 0, TAVO_TRANSPORT_OBC, 1, 1},
    {"DATA6_CNTL", 1, TAVO_TRANSPORT_OBC, 1, 1},
    {"DATA7_CNTL", 2, TAVO_TRANSPORT_OBC, 1, 1},
    {"DATA8_CNTL", 3, TAVO_TRANSPORT_OBC, 1, 1},
    {"DATA9_CNTL", 4, TAVO_TRANSPORT_OBC, 1, 1},
    {"DATA12_CNTL", 5, TAVO_TRANSPORT_OBC, 1, 1},
    {"DATA13_CNTL", 6, TAVO_TRANSPORT_OBC, 1, 1},
    {"DATA14_CNTL", 7, TAVO_TRANSPORT_OBC, 1, 1},
    {"OBC_WANIF_TETH", 8, TAVO_TRANSPORT_OBC, 1, 0},
    {"DATA23_CNTL", 9, TAVO_TRANSPORT_OBC, 0, 1},
    {"DATA24_CNTL", 10, TAVO_TRANSPORT_OBC, 0, 1},
    {"DATA25_CNTL", 11, TAVO_TRANSPORT_OBC, 0, 1},
    {"DATA26_CNTL", 12, TAVO_TRANSPORT_OBC, 0, 1},
    {"DATA27_CNTL", 13, TAVO_TRANSPORT_OBC, 0, 1},
    {"DATA28_CNTL", 14, TAVO_TRANSPORT_OBC, 0, 1},
    {"DATA29_CNTL", 15, TAVO_TRANSPORT_OBC, 0, 1},
    {"DATA30_CNTL", 16, TAVO_TRANSPORT_OBC, 0, 1},
    {"DATA31_CNTL", 17, TAVO_TRANSPORT_OBC, 0, 1},
    {"EXO_DATA1_CNTL", 18, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO_DATA2_CNTL", 19, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO_DATA3_CNTL", 20, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO_DATA4_CNTL", 21, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO_DATA5_CNTL", 22, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO_DATA6_CNTL", 23, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO_DATA7_CNTL", 24, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO_DATA8_CNTL", 25, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO_DATA9_CNTL", 26, TAVO_TRANSPORT_USB, 0, 1},
    {"EXO_DATA10_CNTL", 27, TAVO_TRANSPORT_USB, 0, 1},
    {"EXO_DATA11_CNTL", 28, TAVO_TRANSPORT_USB, 0, 1},
    {"EXO_DATA12_CNTL", 29, TAVO_TRANSPORT_USB, 0, 1},
    {"EXO_DATA13_CNTL", 30, TAVO_TRANSPORT_USB, 0, 1},
    {"EXO_DATA14_CNTL", 31, TAVO_TRANSPORT_USB, 0, 1},
    {"EXO_DATA15_CNTL", 32, TAVO_TRANSPORT_USB, 0, 1},
    {"EXO_DATA16_CNTL", 33, TAVO_TRANSPORT_USB, 0, 1},
    {"EXO_DATA17_CNTL", 34, TAVO_TRANSPORT_USB, 0, 1},
    {"EXO_DATA15_CNTL", 35, TAVO_TRANSPORT_OBC, 0, 1},
    {"EXO_DATA16_CNTL", 36, TAVO_TRANSPORT_OBC, 0, 1},
    {"ZLNK0", 37, TAVO_TRANSPORT_ZLNK, 1, 1},
    {"ZLNK1", 38, TAVO_TRANSPORT_ZLNK, 1, 1},
    {"EXO2_DATA1_CNTL", 39, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO2_DATA2_CNTL", 40, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO2_DATA3_CNTL", 41, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO2_DATA4_CNTL", 42, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO2_DATA5_CNTL", 43, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO2_DATA6_CNTL", 44, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO2_DATA7_CNTL", 45, TAVO_TRANSPORT_SDIO, 1, 1},
    {"EXO2_DATA8_CNTL", 46, TAVO_TRANSPORT_SDIO, 1, 1},
    {"TAV_PROXY", 47, TAVO_TRANSPORT_ANY, 1, 1},
};

// Index = conn_id. Start-up may rewrite the paths; the port I/O layer owns the other fields.
tavo_io_conn tavo_io_conn_table[TAVO_PORT_COUNT] = {
    {"/dev/obccntl0", {}, -1, nullptr, 0, {0}},
    {"/dev/obccntl1", {}, -1, nullptr, 0, {0}},
    {"/dev/obccntl2", {}, -1, nullptr, 0, {0}},
    {"/dev/obccntl3", {}, -1, nullptr, 0, {0}},
    {"/dev/obccntl4", {}, -1, nullptr, 0, {0}},
    {"/dev/obccntl5", {}, -1, nullptr, 0, {0}},
    {"/dev/obccntl6", {}, -1, nullptr, 0, {0}},
    {"/dev/obccntl7", {}, -1, nullptr, 0, {0}},
    {"/dev/obccntl8", {}, -1, nullptr, 0, {0}},
    {"/dev/obccnt_rev0", {}, -1, nullptr, 0, {0}},
    {"/dev/obccnt_rev1", {}, -1, nullptr, 0, {0}},
    {"/dev/obccnt_rev2", {}, -1, nullptr, 0, {0}},
    {"/dev/obccnt_rev3", {}, -1, nullptr, 0, {0}},
    {"/dev/obccnt_rev4", {}, -1, nullptr, 0, {0}},
    {"/dev/obccnt_rev5", {}, -1, nullptr, 0, {0}},
    {"/dev/obccnt_rev6", {}, -1, nullptr, 0, {0}},
    {"/dev/obccnt_rev7", {}, -1, nullptr, 0, {0}},
    {"/dev/obccnt_rev8", {}, -1, nullptr, 0, {0}},
    {"/dev/sdioctl0", {}, -1, nullptr, 0, {0}},
    {"/dev/sdioctl1", {}, -1, nullptr, 0, {0}},
    {"/dev/sdioctl2", {}, -1, nullptr, 0, {0}},
    {"/dev/sdioctl3", {}, -1, nullptr, 0, {0}},
    {"/dev/sdioctl4", {}, -1, nullptr, 0, {0}},
    {"/dev/sdioctl5", {}, -1, nullptr, 0, {0}},
    {"/dev/sdioctl6", {}, -1, nullptr, 0, {0}},
    {"/dev/sdioctl7", {}, -1, nullptr, 0, {0}},
    {"/dev/hsicctl8", {}, -1, nullptr, 0, {0}},
    {"/dev/hsicctl9", {}, -1, nullptr, 0, {0}},
    {"/dev/hsicctl10", {}, -1, nullptr, 0, {0}},
    {"/dev/hsicctl11", {}, -1, nullptr, 0, {0}},
    {"/dev/hsicctl12", {}, -1, nullptr, 0, {0}},
    {"/dev/hsicctl13", {}, -1, nullptr, 0, {0}},
    {"/dev/hsicctl14", {}, -1, nullptr, 0, {0}},
    {"/dev/hsicctl15", {}, -1, nullptr, 0, {0}},
    {"/dev/hsicctl16", {}, -1, nullptr, 0, {0}},
    {"/dev/obccntl12", {}, -1, nullptr, 0, {0}},
    {"/dev/obccntl13", {}, -1, nullptr, 0, {0}},
    {"/dev/zlnkctl32", {}, -1, nullptr, 0, {0}},
    {"/dev/zlnkctl33", {}, -1, nullptr, 0, {0}},
    {"/dev/hsusbctl0", {}, -1, nullptr, 0, {0}},
    {"/dev/hsusbctl1", {}, -1, nullptr, 0, {0}},
    {"/dev/hsusbctl2", {}, -1, nullptr, 0, {0}},
    {"/dev/hsusbctl3", {}, -1, nullptr, 0, {0}},
    {"/dev/hsusbctl4", {}, -1, nullptr, 0, {0}},
    {"/dev/hsusbctl5", {}, -1, nullptr, 0, {0}},
    {"/dev/hsusbctl6", {}, -1, nullptr, 0, {0}},
    {"/dev/hsusbctl7", {}, -1, nullptr, 0, {0}},
    {"/dev/socket/tavo_radio/proxy_tavo_connect_socket", {}, -1, nullptr, 0, {0}},
};

// Searched in order; the first matching entry wins. The first external modem's interfaces
// exist once per attachment (SDIO and USB), both naming ports 18..25.
constexpr std::array<tavo_conn_name, TAVO_CONN_NAME_COUNT> tavo_conn_name_table = {{
    {0, "wanif0"},          {1, "wanif1"},          {2, "wanif2"},          {3, "wanif3"},
    {4, "wanif4"},          {5, "wanif5"},          {6, "wanif6"},          {7, "wanif7"},
    {8, "wanif8"},          {9, "rev_wanif0"},      {10, "rev_wanif1"},     {11, "rev_wanif2"},
    {12, "rev_wanif3"},     {13, "rev_wanif4"},     {14, "rev_wanif5"},     {15, "rev_wanif6"},
    {16, "rev_wanif7"},     {17, "rev_wanif8"},     {18, "wanif_sdio0"},    {19, "wanif_sdio1"},
    {20, "wanif_sdio2"},    {21, "wanif_sdio3"},    {22, "wanif_sdio4"},    {23, "wanif_sdio5"},
    {24, "wanif_sdio6"},    {25, "wanif_sdio7"},    {18, "wanif_usb0"},     {19, "wanif_usb1"},
    {20, "wanif_usb2"},     {21, "wanif_usb3"},     {22, "wanif_usb4"},     {23, "wanif_usb5"},
    {24, "wanif_usb6"},     {25, "wanif_usb7"},     {26, "rev_wanif_usb0"}, {27, "rev_wanif_usb1"},
    {28, "rev_wanif_usb2"}, {29, "rev_wanif_usb3"}, {30, "rev_wanif_usb4"}, {31, "rev_wanif_usb5"},
    {32, "rev_wanif_usb6"}, {33, "rev_wanif_usb7"}, {34, "rev_wanif_usb8"}, {37, "wanif_zlnk0"},
    {38, "wanif_zlnk1"},    {35, "not used"},       {36, "not used"},       {39, "wanif2_usb0"},
    {40, "wanif2_usb1"},    {41, "wanif2_usb2"},    {42, "wanif2_usb3"},    {43, "wanif2_usb4"},
    {44, "wanif2_usb5"},    {45, "wanif2_usb6"},    {46, "wanif2_usb7"},    {47, "tav_proxy"},
}};

namespace {

constexpr char tav_ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whole-name match ignoring ASCII case: a prefix or an extension of a name does not match.
bool tav_conn_name_equal(const char *table_name, const char *name) {
  size_t i = 0;
  for (; table_name[i] != '\0' && name[i] != '\0'; ++i) {
    if (tav_ascii_lower(table_name[i]) != tav_ascii_lower(name[i])) return false;
  }
  return table_name[i] == '\0' && name[i] == '\0';
}

}  // namespace

extern "C" int tav_linux_get_conn_id_by_name(const char *name) {
  if (name == nullptr) return -1;
  for (const tavo_conn_name &entry : tavo_conn_name_table) {
    if (tav_conn_name_equal(entry.name, name)) return static_cast<int>(entry.conn_id);
  }
  return -1;
}

tavo_port_info linux_tav_tavo_io_port_info(uint32_t conn_id) {
  return conn_id < TAVO_PORT_COUNT ? tavo_port_table[conn_id] : tavo_port_info{};
}

const char *linux_tav_tavo_io_port_path(uint32_t conn_id) {
  return conn_id < TAVO_PORT_COUNT ? tavo_io_conn_table[conn_id].path : "";
}

void linux_tav_tavo_io_set_port(uint32_t conn_id, uint8_t transport, const char *path) {
  if (conn_id >= TAVO_PORT_COUNT) return;
  tavo_port_table[conn_id].conn_id = conn_id;
  tavo_port_table[conn_id].transport = transport;
  std::snprintf(tavo_io_conn_table[conn_id].path, TAVO_PORT_PATH_SIZE, "%s", path);
}

void linux_tav_tavo_io_set_port_enabled(uint32_t conn_id, bool enabled) {
  if (conn_id < TAVO_PORT_COUNT) tavo_port_table[conn_id].enabled = enabled ? 1 : 0;
}
