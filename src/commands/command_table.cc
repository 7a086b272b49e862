#include "commands/command_table.h"

#include "commands/chat_commands.h"
#include "commands/conversation_commands.h"
#include "commands/core_commands.h"

namespace zedevared_uzo::commands {

std::vector<app::CommandSpec> command_table() {
  std::vector<app::CommandSpec> table;
  for (auto family : {core_commands(), conversation_commands(), chat_commands()}) {
    for (auto& spec : family) table.push_back(std::move(spec));
  }
  return table;
}

}  // namespace zedevared_uzo::commands

namespace zedevared_uzo::commands {

void start_background_tasks(state::AppState&) {}

}  // namespace zedevared_uzo::commands
