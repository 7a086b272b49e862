#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace zedevared_uzo::commands {

// Every IPC command with its run mode, in one table.
std::vector<app::CommandSpec> command_table();

}  // namespace zedevared_uzo::commands
