#pragma once

#include <string>

#include "app/dispatcher.h"
#include "app/state.h"

namespace zedevared_uzo::commands {

// get_settings: the defaults overlaid by the stored values, plus
// selectableDefaultModel when a recommended model is installed.
Result<Json> get_settings(state::AppState& st);

struct SetSettingArgs {
  std::string key;
  std::string value;
};
app::Parsed<SetSettingArgs> parse_set_setting(const app::ArgReader& in);
// Stores one setting; threads and contextSize reload the launch settings.
Result<Json> set_setting(state::AppState& st, const SetSettingArgs& args);

// Arguments that name one record by its id.
struct IdArgs {
  std::string id;
};
app::Parsed<IdArgs> parse_id(const app::ArgReader& in);

struct ConversationIdArgs {
  std::string conversation_id;
};
app::Parsed<ConversationIdArgs> parse_conversation_id(const app::ArgReader& in);

struct ModelKeyArgs {
  std::string key;
};
app::Parsed<ModelKeyArgs> parse_model_key(const app::ArgReader& in);

// cancel_download: true when a download of that key was running.
Json cancel_download(state::AppState& st, const ModelKeyArgs& args);
struct StopGenerationArgs {
  std::string conversation_id;
  uint64_t sequence = 0;  // the stop's place in the order of requests
};
app::Parsed<StopGenerationArgs> parse_stop_generation(const app::ArgReader& in);
// stop_generation: true when a reply of that conversation was running. A
// stop that finds none is held for the conversation's next reply, in case
// it was sent before this stop and has not begun yet.
Json stop_generation(state::AppState& st, const StopGenerationArgs& args);

// The engine commands: the status record, a start of the chat engine, a stop.
Json get_engine_status(state::AppState& st);
// The hardware snapshot, and `gpuArchiveTrusted`: whether the graphics
// build for this computer has a trusted digest (without one an install can
// never complete, so the models view does not offer it).
Json get_hardware_info(state::AppState& st);
Json prepare_engine(state::AppState& st);
Json stop_engine(state::AppState& st);

}  // namespace zedevared_uzo::commands
