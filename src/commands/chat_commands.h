#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "chat/context.h"
#include "chat/events.h"
#include "core/json.h"
#include "core/result.h"

namespace zedevared_uzo::state {
struct AppState;
}

namespace zedevared_uzo::commands {

// The reply pipeline's view of the application state.
chat::ChatContext chat_context(state::AppState& state);

struct SendMessageArgs {
  std::string conversation_id;
  std::string content;
  std::shared_ptr<app::Channel> channel;
  uint64_t sequence = 0;  // the request's place in the order of requests
};
app::Parsed<SendMessageArgs> parse_send_message(const app::ArgReader& args);
// Answers null once the reply is stored; an all-white-space message is an
// error.
app::CommandOutcome send_message(state::AppState& state, const SendMessageArgs& args);

struct RegenerateMessageArgs {
  std::string conversation_id;
  std::shared_ptr<app::Channel> channel;
  uint64_t sequence = 0;  // the request's place in the order of requests
};
app::Parsed<RegenerateMessageArgs> parse_regenerate_message(const app::ArgReader& args);
app::CommandOutcome regenerate_message(state::AppState& state, const RegenerateMessageArgs& args);

Result<Json> get_memory_assessments(state::AppState& state);
Result<Json> get_resource_status(state::AppState& state);

}  // namespace zedevared_uzo::commands
