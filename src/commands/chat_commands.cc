/*
 * Turns chat requests into calls of the reply pipeline. A parser pulls typed arguments out of a
 * request; its handler wraps the application state in a ChatContext, runs the turn to its end and
 * answers null or the turn's error, while events go out through the request's channel. Two further
 * handlers report memory figures taken from the local provider.
 */
#include "commands/chat_commands.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "app/state.h"
#include "chat/reply.h"
#include "commands/knowledge_commands.h"
#include "core/text.h"
#include "platform/process.h"
#include "providers/resources.h"
#include "rag/retrieval.h"

namespace zedevared_uzo::commands {

using app::CommandOutcome;

chat::ChatContext chat_context(state::AppState& state) {
  // Both lambdas hold a reference to the state, so the context must not outlive it.
  return {state.db,
          state.providers,
          *state.local_provider,
          state.generations,
          [&state]() -> std::optional<models::Catalog> {
            // The try-lock keeps a reply from waiting behind a thread that holds the catalog
            // exclusively. The caller then gets nullopt and has to manage without a catalog.
            std::shared_lock lock(state.catalog_lock, std::try_to_lock);
            if (!lock.owns_lock()) return std::nullopt;
            return state.catalog;
          },
          [&state](std::string_view question, const std::vector<std::string>& scope, size_t k) {
            return rag::retrieve_passages(knowledge_context(state), question, scope, k);
          },
          state.web_env};
}

app::Parsed<SendMessageArgs> parse_send_message(const app::ArgReader& args) {
  SendMessageArgs out;
  out.conversation_id = RZ_ARG(args.string("conversationId"));
  out.content = RZ_ARG(args.string("content"));
  out.channel = RZ_ARG(args.channel("onEvent"));
  out.sequence = args.sequence();
  return out;
}

CommandOutcome send_message(state::AppState& state, const SendMessageArgs& args) {
  const std::string_view trimmed = trim_white_space(args.content);
  // Refused before a turn exists: no event is sent and nothing is stored.
  if (trimmed.empty()) return message_error("empty message");
  chat::Turn turn{args.conversation_id, std::string(trimmed), app::channel_sink(args.channel)};
  // The request's sequence goes along so that the turn keeps its place among the requests.
  turn.requested = args.sequence;
  Status done = chat::run_chat_turn(chat_context(state), std::move(turn));
  if (!done) return std::move(done.error());
  return Json(nullptr);
}

app::Parsed<RegenerateMessageArgs> parse_regenerate_message(const app::ArgReader& args) {
  RegenerateMessageArgs out;
  out.conversation_id = RZ_ARG(args.string("conversationId"));
  out.channel = RZ_ARG(args.channel("onEvent"));
  out.sequence = args.sequence();
  return out;
}

CommandOutcome regenerate_message(state::AppState& state, const RegenerateMessageArgs& args) {
  Status done =
      chat::regenerate_reply(chat_context(state), args.conversation_id, app::channel_sink(args.channel), args.sequence);
  if (!done) return std::move(done.error());
  return Json(nullptr);
}

Result<Json> get_memory_assessments(state::AppState& state) {
  return providers::memory_assessments(*state.local_provider);
}

Result<Json> get_resource_status(state::AppState& state) {
  return providers::resource_status(*state.local_provider, platform::current_process_id());
}

}  // namespace zedevared_uzo::commands
