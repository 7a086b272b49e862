#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace zedevared_uzo::commands {

// get_hardware_info, stop_generation, cancel_download (and the settings pair).
std::vector<app::CommandSpec> core_commands();

}  // namespace zedevared_uzo::commands
