#pragma once

#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"

namespace zedevared_uzo::commands {

// Every IPC command with its run mode, in one table.
std::vector<app::CommandSpec> command_table();

// The background tasks started once the application state is placed (the
// start-up catalog refresh). Returns at once.
void start_background_tasks(state::AppState& state);

}  // namespace zedevared_uzo::commands
