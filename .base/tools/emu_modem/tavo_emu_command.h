// The text commands of the emulated modem's control channel: one line in, one line out.
#pragma once

#include <string>

#include "tavo_emu_modem.h"

namespace tavo_emu {

// Runs one command line against the modem and returns the reply line (without newline):
// "ok ...", "frame <hex>", "timeout" or "error <what>". "help" lists the commands.
std::string run_command(modem &m, const std::string &line);

}  // namespace tavo_emu
