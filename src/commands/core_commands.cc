#include "commands/core_commands.h"

#include <map>
#include <shared_mutex>

#include "app/setup.h"
#include "app/state.h"
#include "db/settings.h"
#include "models/hardware.h"
#include "models/memory_assessment.h"
#include "models/recommendation.h"

namespace zedevared_uzo::commands {

using app::CommandOutcome;
using app::CommandSpec;
using app::Invocation;
using app::RunMode;

namespace {

// The model key offered as the default chat model while none is chosen: the
// recommended file when it fits and is installed. Skipped while a catalog
// store holds the catalog.
std::optional<std::string> selectable_default_model(state::AppState& st) {
  std::shared_lock lock(st.catalog_lock, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  const auto recommendation = models::recommend_model(st.catalog, models::hardware_snapshot());
  if (!recommendation || recommendation->warning == models::kWarningLowRam) return std::nullopt;
  const std::string key = recommendation->model_id + "@" + recommendation->quant;
  if (!models::model_file_exists(st.models_dir, st.models_read_dir, key)) return std::nullopt;
  return key;
}

Result<Json> get_settings(state::AppState& st) {
  std::map<std::string, std::string> settings;
  for (const auto& [key, value] : db::kDefaultSettings) settings.emplace(key, value);
  auto stored = db::with_database(st.db, [](db::Connection& c) { return db::list_settings(c); });
  if (!stored) return fail(std::move(stored.error()));
  for (auto& [key, value] : *stored) settings[key] = std::move(value);
  settings["catalogUrl"] = db::catalog_url(st.db, settings["catalogUrl"]);
  if (auto key = selectable_default_model(st)) settings["selectableDefaultModel"] = *key;
  Json out = Json::object();
  for (auto& [key, value] : settings) out[key] = std::move(value);
  return out;
}

Result<Json> set_setting(state::AppState& st, const std::string& key, const std::string& value) {
  RZ_CHECK(db::store_setting(st.db, key, value));
  if (key == "threads" || key == "contextSize") app::reload_engine_settings(st);
  return Json(nullptr);
}

}  // namespace

std::vector<CommandSpec> core_commands() {
  return {
      {"get_settings", RunMode::kAtOnce,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         return app::from_result(get_settings(*st));
       }},
      {"set_setting", RunMode::kAtOnce,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         const std::string key = RZ_ARG(inv.args.string("key"));
         const std::string value = RZ_ARG(inv.args.string("value"));
         return app::from_result(set_setting(*st, key, value));
       }},
      {"get_engine_status", RunMode::kTask,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         return models::get_engine_status(*st->engine);
       }},
      {"prepare_engine", RunMode::kTask,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         return models::prepare_engine(*st->engine);
       }},
      {"stop_engine", RunMode::kTask,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         return models::stop_engine(*st->engine);
       }},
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
