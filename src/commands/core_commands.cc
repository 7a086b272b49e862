/*
 * Turns command arguments into calls on the shared AppState and answers in Json. Commands with
 * arguments have a parse step that fills a typed struct, which the handler then takes together
 * with the state. Most handlers pass straight on to the database, the download and generation
 * registries or the engine; the settings read and the hardware record add a derived field first.
 */
#include "commands/core_commands.h"

#include <shared_mutex>

#include "app/setup.h"
#include "db/settings.h"
#include "models/engine.h"
#include "models/gpu_install.h"
#include "models/hardware.h"
#include "models/recommendation.h"

namespace zedevared_uzo::commands {

Result<Json> get_settings(state::AppState& st) {
  auto settings = db::effective_settings(st.db);
  if (!settings) return fail(std::move(settings.error()));
  // Skipped while a catalog store holds the catalog.
  std::shared_lock lock(st.catalog_lock, std::try_to_lock);
  // A failed try leaves selectableDefaultModel out instead of making the settings wait. Its
  // absence therefore does not prove that no model is selectable.
  if (lock.owns_lock()) {
    auto key =
        models::selectable_default_model(st.catalog, models::hardware_snapshot(), st.models_dir, st.models_read_dir);
    if (key) (*settings)["selectableDefaultModel"] = std::move(*key);
  }
  Json out = Json::object();
  for (auto& [key, value] : *settings) out[key] = std::move(value);
  return out;
}

app::Parsed<SetSettingArgs> parse_set_setting(const app::ArgReader& in) {
  SetSettingArgs args;
  args.key = RZ_ARG(in.string("key"));
  args.value = RZ_ARG(in.string("value"));
  return args;
}

Result<Json> set_setting(state::AppState& st, const SetSettingArgs& args) {
  RZ_CHECK(db::store_setting(st.db, args.key, args.value));
  // The match is exact: "threads" reloads, "Threads" does not.
  if (args.key == "threads" || args.key == "contextSize") app::reload_engine_settings(st);
  return Json(nullptr);
}

app::Parsed<IdArgs> parse_id(const app::ArgReader& in) { return IdArgs{RZ_ARG(in.string("id"))}; }

app::Parsed<ConversationIdArgs> parse_conversation_id(const app::ArgReader& in) {
  return ConversationIdArgs{RZ_ARG(in.string("conversationId"))};
}

app::Parsed<ModelKeyArgs> parse_model_key(const app::ArgReader& in) { return ModelKeyArgs{RZ_ARG(in.string("key"))}; }

Json cancel_download(state::AppState& st, const ModelKeyArgs& args) { return st.downloads.cancel_by_key(args.key); }

app::Parsed<StopGenerationArgs> parse_stop_generation(const app::ArgReader& in) {
  // The sequence comes from the reader, not from a named argument, so a caller sends
  // conversationId alone.
  return StopGenerationArgs{RZ_ARG(in.string("conversationId")), in.sequence()};
}

Json stop_generation(state::AppState& st, const StopGenerationArgs& args) {
  return st.generations.cancel_or_hold(args.conversation_id, args.sequence);
}

Json get_engine_status(state::AppState& st) { return models::get_engine_status(*st.engine); }

Json get_hardware_info(state::AppState& st) {
  Json info = models::get_hardware_info();
  // Falls back to the CPU twice: a record without engineBackend reads as "cpu", and a name that
  // does not parse becomes kCpu below.
  const auto backend = models::parse_engine_backend(info.value("engineBackend", std::string("cpu")));
  info["gpuArchiveTrusted"] = models::gpu_build_trusted(
      st.gpu_source, backend.value_or(models::EngineBackend::kCpu), models::machine_architecture());
  return info;
}
Json prepare_engine(state::AppState& st) { return models::prepare_engine(*st.engine); }
Json stop_engine(state::AppState& st) { return models::stop_engine(*st.engine); }

}  // namespace zedevared_uzo::commands
