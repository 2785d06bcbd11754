// The emulated modem's name for the shared owned-descriptor type.
#pragma once

#include "util/tav_util_unique_fd.h"

namespace tavo_emu {

using unique_fd = tav_unique_fd;

}  // namespace tavo_emu
