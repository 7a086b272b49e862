#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "core/json.h"
#include "core/result.h"
#include "core/task_registry.h"
#include "db/assistants.h"
#include "db/conversations.h"
#include "providers/provider.h"

namespace zedevared_uzo::state {
struct AppState;
}

namespace zedevared_uzo::commands {

// ---- Chat events: one JSON object per event, "type" first.

// The stages of the status event.
inline constexpr std::string_view kStageSearching = "searching";
inline constexpr std::string_view kStageSearchingWeb = "searching_web";
inline constexpr std::string_view kStageWebUnavailable = "web_unavailable";
inline constexpr std::string_view kStageContextLimited = "context_limited";
inline constexpr std::string_view kStageLoadingModel = "loading_model";
inline constexpr std::string_view kStageGenerating = "generating";

Json user_message_event(const db::ChatMessage& message);
Json status_event(std::string_view stage);
Json citations_event(const std::vector<db::Citation>& citations);
Json web_query_event(std::string_view query);
Json content_event(std::string_view delta);
Json reasoning_event(std::string_view delta);
Json done_event(const db::ChatMessage& message);
// {"type":"error","code":...,"message":...}: the error record's code and the
// display text.
Json error_event(const AppError& error);

// Sends one event; a channel that is gone is ignored.
void send_chat_event(app::Channel* channel, const Json& event);

// ---- Text helpers (characters are Unicode scalar values).

// The first n characters.
std::string take_chars(std::string_view text, size_t n);
// The first n characters, followed by "…" when the text was longer.
std::string truncate_chars(std::string_view text, size_t n);
// The title a first message gives its conversation: the first line (a "\r"
// before the line feed removed), trimmed, cut to 48 characters.
std::string title_from_message(std::string_view content);

// ---- Conversation helpers of a reply.

// The id when present (even empty), else the built-in general assistant.
std::string assistant_id_or_default(const std::optional<std::string>& assistant_id);
Result<std::optional<db::Assistant>> load_assistant(state::AppState& state, std::string_view assistant_id);
// The model key that answers: the conversation's model, the assistant's
// model, the "activeModel" setting (the first non-empty one decides), else
// the recommended default when its file is installed.
Result<std::string> resolve_chat_model(state::AppState& state, const std::optional<std::string>& conversation_model,
                                       const std::optional<db::Assistant>& assistant);
Result<db::ChatMessage> save_user_message(state::AppState& state, std::string_view conversation_id,
                                          std::string_view content);
Result<std::vector<db::ChatMessage>> load_history(state::AppState& state, std::string_view conversation_id);
const db::ChatMessage* last_user_message(const std::vector<db::ChatMessage>& history);
Status set_conversation_title(state::AppState& state, std::string_view conversation_id, const std::string& title);
// Stores an assistant reply; an empty reasoning is stored as none.
Result<db::ChatMessage> save_assistant_message(state::AppState& state, std::string_view conversation_id,
                                               std::string content, std::string reasoning,
                                               std::vector<db::Citation> citations,
                                               std::optional<double> tokens_per_sec,
                                               std::optional<std::string> web_query);
bool is_chat_role(const db::ChatMessage& message);

// ---- Prompt assembly.

// Half the character count, rounded up.
uint64_t estimate_tokens(std::string_view text);
// Today's UTC date as YYYY-MM-DD.
std::string today_date();

// The fixed rule that opens every system text.
extern const std::string_view kQuestionRule;
// The context of a provider-qualified key (one with ':').
inline constexpr uint32_t kQualifiedKeyContext = 32768;

struct PromptInput {
  std::vector<db::ChatMessage> history;  // oldest first, the question included
  std::string system_prompt;
  int64_t max_tokens = 1024;
  std::string model_key;
  uint32_t launch_context = 0;  // unused for a key with ':'
};

struct AssembledPrompt {
  std::vector<providers::PromptMessage> messages;
  std::vector<db::Citation> citations;  // admitted, numbered from 1
};

// The system text, the history pairs that fit the budget (the newest pair
// always) and the question as the final user message.
AssembledPrompt assemble_prompt(const PromptInput& input);

// ---- The reply pipeline.

// One chat turn: registers it (unless `registration` already holds it),
// stores the new user message (content present) and answers the last user
// message of the conversation, streaming events to `channel`; the reply is
// stored and announced with "done".
Status generate_reply(state::AppState& state, const std::string& conversation_id,
                      const std::optional<std::string>& content, const std::shared_ptr<app::Channel>& channel,
                      std::optional<TaskRegistry::Handle> registration = std::nullopt);

// generate_reply, with a failure sent as the error event before it is
// returned.
Status run_chat_turn(state::AppState& state, const std::string& conversation_id,
                     const std::optional<std::string>& content, const std::shared_ptr<app::Channel>& channel,
                     std::optional<TaskRegistry::Handle> registration = std::nullopt);

AppError busy_error();

}  // namespace zedevared_uzo::commands
