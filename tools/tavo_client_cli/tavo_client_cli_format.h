// How tavo-client prints what it receives: one line per frame, either for eyes (key=value
// words) or as one JSON object for scripts, with indications, reply blocks and control
// headers decoded.
#pragma once

#include <cstdint>
#include <string>

#include "tools/tavo_client/tavo_client.h"

enum class tavo_cli_style {
  human,
  json,
};

// The line that reports the connection and the client id it was given, without the newline.
std::string tavo_cli_connected_line(tavo_cli_style style, int32_t id, const std::string &listener);

// One received frame as its output line, without the newline.
std::string tavo_cli_frame_line(tavo_cli_style style, const tavo_client_frame &f);
