#include "chat/reply.h"

#include "chat/history.h"
#include "core/error_codes.h"

namespace zedevared_uzo::chat {

namespace {

using Stage = Status (*)(const ChatContext&, Turn&);

// The stages of a reply in order. The memory profile decides whether the
// documents are searched before or after the web.
constexpr Stage kStages[] = {
    register_turn,         // the turn is this conversation's only running one
    load_turn,             // conversation, assistant, sampling, model key
    find_scope,            // the ready documents to search
    fit_question,          // a new message the context cannot hold is refused
    store_question,        // the new user message and the conversation title
    read_history,          // the messages, the question last
    wait_for_memory,       // indexing gives memory back on a low-memory computer
    retrieve_before_web,   // low memory: passages, then room for the chat server
    search_web,            // web results
    retrieve_passages,     // other profiles: passages
    plan_server,           // the chat server's launch plan and context
    admit_sources,         // the sources that fit the context
    build_prompt,          // system text, history, question
    prepare_model,         // provider, server start, memory guard
    stream_reply,          // the deltas as events
    refit_refused_prompt,  // a prompt the engine refused, once more and smaller
    check_grounding,       // the answer against the admitted sources
    store_answer,          // the stored reply and "done"
};

}  // namespace

Status generate_reply(const ChatContext& ctx, Turn turn) {
  for (const Stage stage : kStages) {
    Status done = stage(ctx, turn);
    if (!done) {
      // A message too long for the model is not kept: it was not answered.
      if (done.error().is_coded(codes::kMessageTooLong)) withdraw_question(ctx, turn);
      return done;
    }
    if (turn.ended) break;
  }
  return {};
}

Status run_chat_turn(const ChatContext& ctx, Turn turn) {
  const EventSink events = turn.events;
  Status done = generate_reply(ctx, std::move(turn));
  if (!done) send_chat_event(events, error_event(done.error()));
  return done;
}

Status regenerate_reply(const ChatContext& ctx, const std::string& conversation_id, const EventSink& events,
                        std::optional<uint64_t> requested) {
  std::optional<TaskRegistry::Handle> registration =
      ctx.generations.register_task(conversation_id, requested.value_or(TaskRegistry::kAfterEveryStop));
  if (!registration) {
    const AppError busy = busy_error();
    send_chat_event(events, error_event(busy));
    return fail(busy);
  }
  // The earlier reply stays until the new one is stored in its place.
  Result<std::optional<std::string>> replaces = last_reply_id(ctx.db, conversation_id);
  if (!replaces) return fail(std::move(replaces.error()));
  return run_chat_turn(
      ctx, Turn{conversation_id, std::nullopt, events, std::move(*replaces), std::move(registration), requested});
}

}  // namespace zedevared_uzo::chat
