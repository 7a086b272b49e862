#include "commands/command_table.h"

#include "commands/chat_commands.h"
#include "commands/conversation_commands.h"
#include "commands/core_commands.h"
#include "commands/model_commands.h"

#include <thread>

namespace zedevared_uzo::commands {

std::vector<app::CommandSpec> command_table() {
  std::vector<app::CommandSpec> table;
  for (auto family : {core_commands(), conversation_commands(), model_commands(), chat_commands()}) {
    for (auto& spec : family) table.push_back(std::move(spec));
  }
  return table;
}

}  // namespace zedevared_uzo::commands

namespace zedevared_uzo::commands {

void start_background_tasks(state::AppState& state) {
  // The catalog refresh may wait on the network: it runs on a thread of its
  // own and the state outlives it.
  std::thread([&state] { startup_catalog_refresh(state); }).detach();
}

}  // namespace zedevared_uzo::commands
