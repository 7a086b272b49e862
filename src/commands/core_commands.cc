#include "commands/core_commands.h"

#include "app/state.h"
#include "models/hardware.h"

namespace zedevared_uzo::commands {

using app::CommandOutcome;
using app::CommandSpec;
using app::Invocation;
using app::RunMode;

std::vector<CommandSpec> core_commands() {
  return {
      {"get_hardware_info", RunMode::kAtOnce,
       [](const Invocation&) -> CommandOutcome { return models::get_hardware_info(); }},
      {"cancel_download", RunMode::kAtOnce,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         const std::string key = RZ_ARG(inv.args.string("key"));
         return Json(st->downloads.cancel_by_key(key));
       }},
      {"stop_generation", RunMode::kAtOnce,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         const std::string id = RZ_ARG(inv.args.string("conversationId"));
         return Json(st->generations.cancel_by_key(id));
       }},
  };
}

}  // namespace zedevared_uzo::commands
