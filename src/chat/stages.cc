#include "chat/stages.h"

#include "core/error_codes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "chat/history.h"
#include "chat/model_choice.h"
#include "chat/web_stage.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings.h"
#include "models/hardware.h"
#include "models/memory_assessment.h"
#include "models/recommendation.h"
#include "providers/chat_stream.h"
#include "providers/launch_planning.h"
#include "providers/resources.h"
#include "rag/grounding.h"

namespace zedevared_uzo::chat {

namespace {

auto logger() { return log::get("zedevared_uzo::commands::chat"); }

Sampling sampling_of(const std::optional<db::Assistant>& assistant) {
  if (!assistant) return {};
  return {assistant->temperature, assistant->top_p, std::clamp<int64_t>(assistant->max_tokens, 64, 8192),
          assistant->system_prompt};
}

// The delta callback's shared state: what the stream delivered so far. Once
// the reply is stopped, deltas still in flight are dropped: the window sees
// nothing the engine wrote after the stop was answered. The citations go out
// with the first delta, once the engine has taken the prompt: a prompt it
// refuses is assembled again, with the sources that fit then.
struct StreamBuffers {
  const EventSink* events = nullptr;
  const CancellationToken* token = nullptr;
  const std::vector<db::Citation>* citations = nullptr;
  std::atomic<bool> started{false};
  std::mutex content_mutex;
  std::string content;
  std::mutex reasoning_mutex;
  std::string reasoning;

  void on_delta(const providers::StreamDelta& delta) {
    if (token->is_cancelled()) return;
    if (!started.exchange(true)) {
      if (!citations->empty()) send_chat_event(*events, citations_event(*citations));
      send_chat_event(*events, status_event(kStageGenerating));
    }
    if (delta.kind == providers::StreamDelta::Kind::kReasoning) {
      {
        std::lock_guard lock(reasoning_mutex);
        reasoning += delta.text;
      }
      send_chat_event(*events, reasoning_event(delta.text));
    } else {
      {
        std::lock_guard lock(content_mutex);
        content += delta.text;
      }
      send_chat_event(*events, content_event(delta.text));
    }
  }
};

// The question of the turn: the last user message (read_history made sure
// there is one).
const std::string& question_of(const Turn& turn) { return last_user_message(turn.history)->content; }

// What the prompt is assembled from.
PromptInput prompt_input(const Turn& turn) {
  return {turn.history,
          turn.sampling.system_prompt,
          turn.sampling.max_tokens,
          turn.model_key,
          turn.assessment ? turn.assessment->launch_context : 0,
          turn.gathered};
}

// The question with the system text alone: no history, no sources.
PromptInput question_alone_input(const Turn& turn) {
  PromptInput input = prompt_input(turn);
  input.history = {*last_user_message(turn.history)};
  input.gathered = {};
  return input;
}

// Whether a prompt is the system text and the question alone.
bool holds_question_alone(const AssembledPrompt& prompt) {
  return prompt.messages.size() <= 2 && prompt.sources.empty();
}

// "searching", then the best passages of the scope; nothing for an empty
// scope.
Status gather_passages(const ChatContext& ctx, Turn& turn) {
  if (turn.scope.empty() || !ctx.retrieve) return {};
  send_chat_event(turn.events, status_event(kStageSearching));
  const size_t k = retrieval_count(db::get_setting_or_default(ctx.db, "ragTopK"));
  turn.passages = RZ_TRY(ctx.retrieve(question_of(turn), turn.scope, k));
  return {};
}

}  // namespace

size_t retrieval_count(std::string_view setting) {
  constexpr size_t kDefault = 4;
  constexpr size_t kMax = 10;
  if (setting.starts_with('+')) setting.remove_prefix(1);
  if (setting.empty()) return kDefault;
  uint64_t value = 0;
  for (const char c : setting) {
    if (c < '0' || c > '9') return kDefault;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return kDefault;  // does not fit: no number
    value = value * 10 + digit;
  }
  return std::clamp<uint64_t>(value, 1, kMax);
}

AppError busy_error() { return coded_error(codes::kBusy, "a reply is already being generated"); }

AppError cancelled_error() { return coded_error(codes::kCancelled, "generation cancelled"); }

Status register_turn(const ChatContext& ctx, Turn& turn) {
  if (!turn.registration) {
    std::optional<TaskRegistry::Handle> handle =
        ctx.generations.register_task(turn.conversation_id, turn.requested.value_or(TaskRegistry::kAfterEveryStop));
    if (!handle) return fail(busy_error());
    turn.registration.emplace(std::move(*handle));
  }
  turn.token = turn.registration->token();
  return {};
}

Status load_turn(const ChatContext& ctx, Turn& turn) {
  auto found =
      db::with_database(ctx.db, [&](db::Connection& c) { return db::get_conversation(c, turn.conversation_id); });
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail(coded_error(codes::kNotFound, "conversation not found"));
  turn.conversation = std::move(**found);
  turn.assistant = RZ_TRY(load_assistant(ctx.db, assistant_id_or_default(turn.conversation.assistant_id)));
  turn.sampling = sampling_of(turn.assistant);
  turn.model_key = RZ_TRY(resolve_chat_model(ctx, turn.conversation.model_id, turn.assistant));
  return {};
}

Status fit_question(const ChatContext& ctx, Turn& turn) {
  if (!turn.content) return {};
  uint32_t context = 0;
  if (turn.model_key.find(':') == std::string::npos) {
    context = providers::assess_launch(ctx.local, turn.model_key, models::ServerRole::kChat).launch_context;
  }
  db::ChatMessage question;
  question.role = "user";
  question.content = *turn.content;
  // Sources found later bring their rules into the system text: their room
  // is counted now, while the message can still be refused unstored.
  const GatheredSources kinds = source_kinds(!turn.scope.empty(), turn.conversation.web_search);
  return check_question_fits(
      {{question}, turn.sampling.system_prompt, turn.sampling.max_tokens, turn.model_key, context, kinds});
}

Status store_question(const ChatContext& ctx, Turn& turn) {
  if (!turn.content) return {};
  const db::ChatMessage stored = RZ_TRY(save_user_message(ctx.db, turn.conversation_id, *turn.content));
  turn.stored_question = stored.id;
  if (turn.conversation.title.empty()) {
    RZ_CHECK(set_conversation_title(ctx.db, turn.conversation_id, title_from_message(*turn.content)));
    turn.titled = true;
  }
  send_chat_event(turn.events, user_message_event(stored));
  return {};
}

void withdraw_question(const ChatContext& ctx, const Turn& turn) {
  if (!turn.stored_question) return;
  Status removed = db::delete_message_row(ctx.db, *turn.stored_question);
  if (removed && turn.titled) {
    // Only the title this turn gave: a rename made meanwhile stays.
    const std::string given = title_from_message(*turn.content);
    removed = db::with_database(ctx.db, [&](db::Connection& c) -> Status {
      const auto conversation = RZ_TRY(db::get_conversation(c, turn.conversation_id));
      if (!conversation || conversation->title != given) return {};
      return db::update_conversation_field(c, turn.conversation_id, std::string(), std::nullopt, std::nullopt);
    });
  }
  if (!removed) logger()->warn("a refused question could not be taken back: {}", to_string(removed.error()));
}

Status read_history(const ChatContext& ctx, Turn& turn) {
  turn.history = RZ_TRY(load_history(ctx.db, turn.conversation_id));
  if (turn.replaces) std::erase_if(turn.history, [&](const db::ChatMessage& m) { return m.id == *turn.replaces; });
  if (last_user_message(turn.history) == nullptr) return fail(message_error("no user message to answer"));
  return {};
}

Status find_scope(const ChatContext& ctx, Turn& turn) {
  std::optional<std::string> assistant_id;
  if (turn.assistant && turn.assistant->use_knowledge) assistant_id = turn.assistant->id;
  turn.scope = RZ_TRY(knowledge_scope(ctx.db, turn.conversation_id, assistant_id));
  return {};
}

Status wait_for_memory(const ChatContext& ctx, Turn& turn) {
  turn.profile = providers::current_memory_profile(ctx.local);
  if (turn.profile != models::MemoryProfile::kLowMemory) return {};
  const ActivityTracker& tracker = *ctx.local.activity();
  const auto start = std::chrono::steady_clock::now();
  while (tracker.active_embedding_count() != 0) {
    if (std::chrono::steady_clock::now() - start >= ctx.embedding_wait) {
      return fail(coded_error(codes::kEmbeddingBusy, models::memory_reason_message(models::kReasonEmbeddingBusy)));
    }
    // The token wakes the wait at once when the reply is stopped.
    if (turn.token.wait_for(std::chrono::milliseconds(20))) return fail(cancelled_error());
  }
  return {};
}

Status retrieve_before_web(const ChatContext& ctx, Turn& turn) {
  if (turn.profile != models::MemoryProfile::kLowMemory || turn.scope.empty()) return {};
  RZ_CHECK(gather_passages(ctx, turn));
  return providers::make_room_for_chat(ctx.local);
}

Status search_web(const ChatContext& ctx, Turn& turn) {
  if (!turn.conversation.web_search) return {};
  const db::ChatMessage* question = last_user_message(turn.history);
  WebStageOutcome outcome =
      run_web_stage(ctx, question->content, turn.history, turn.model_key, turn.token, turn.events);
  if (outcome.cancelled) {
    turn.ended = true;
    return {};
  }
  turn.web_results = std::move(outcome.results);
  turn.web_query = std::move(outcome.query);
  // A search ran and found nothing ("web_unavailable"): the reply answers
  // from the model's own knowledge, and is marked so.
  turn.web_failed = turn.web_query && turn.web_results.empty();
  return {};
}

Status retrieve_passages(const ChatContext& ctx, Turn& turn) {
  if (turn.profile == models::MemoryProfile::kLowMemory) return {};
  return gather_passages(ctx, turn);
}

Status plan_server(const ChatContext& ctx, Turn& turn) {
  if (turn.model_key.find(':') != std::string::npos) return {};
  turn.assessment = RZ_TRY(providers::plan_chat_server(ctx.local, turn.model_key));
  if (turn.assessment->context_limited) {
    // Which limit it is, as the model card says: memory, or the model's own
    // context length.
    const std::string limit = turn.assessment->context_limit.value_or("memory");
    send_chat_event(turn.events, context_limited_event(limit, turn.assessment->launch_context));
  }
  return {};
}

Status admit_sources(const ChatContext&, Turn& turn) {
  turn.gathered = gather_sources(turn.passages, turn.web_results);
  return {};
}

Status build_prompt(const ChatContext&, Turn& turn) {
  const PromptInput input = prompt_input(turn);
  // The sources' rules lengthen the system text: a question that fitted
  // without them may not fit now.
  RZ_CHECK(check_question_fits(input));
  turn.prompt = assemble_prompt(input);
  return {};
}

Status prepare_model(const ChatContext& ctx, Turn& turn) {
  // A reply stopped before its model is loaded does not start the engine.
  if (turn.token.is_cancelled()) return fail(cancelled_error());
  std::tie(turn.provider, turn.model_name) = RZ_TRY(providers::resolve_provider(ctx.providers, turn.model_key));
  // The guard is for a model about to be loaded: a server that already runs
  // with this model holds its memory and goes on serving.
  if (!turn.provider->prepare(turn.model_name)) return {};
  send_chat_event(turn.events, status_event(kStageLoadingModel));
  const models::HardwareInfo hardware = models::hardware_snapshot();
  if (hardware.available_ram_known && hardware.available_ram_bytes < models::kGiB) {
    return fail(coded_error(codes::kSessionMemory, models::memory_reason_message(models::kReasonSessionMemory)));
  }
  return {};
}

Status stream_reply(const ChatContext&, Turn& turn) {
  StreamBuffers buffers;
  buffers.events = &turn.events;
  buffers.token = &turn.token;
  buffers.citations = &turn.prompt.citations;
  const providers::ChatRequest request{turn.model_name, turn.prompt.messages, turn.sampling.temperature,
                                       turn.sampling.top_p, turn.sampling.max_tokens};
  Result<providers::StreamSummary> streamed = turn.provider->chat_stream(
      request, [&buffers](const providers::StreamDelta& delta) { buffers.on_delta(delta); }, turn.token);

  if (turn.token.is_cancelled()) return fail(cancelled_error());
  {
    std::lock_guard lock(buffers.content_mutex);
    turn.answer = std::move(buffers.content);
  }
  {
    std::lock_guard lock(buffers.reasoning_mutex);
    turn.reasoning = std::move(buffers.reasoning);
  }
  if (streamed) {
    turn.tokens_per_sec = streamed->tokens_per_sec;
  } else if (streamed.error().context_refusal() && !(turn.answer.empty() && turn.reasoning.empty())) {
    // The engine took the prompt and its context filled while it answered:
    // the message was sent, and the reply is cut there.
    turn.stream_error = coded_error(codes::kContextFull, "the model's context filled while it answered");
  } else {
    turn.stream_error = std::move(streamed.error());
  }
  return {};
}

Status refit_refused_prompt(const ChatContext& ctx, Turn& turn) {
  // Two more requests at most: the first by the engine's count, the next by
  // both counts; without usable counts, the question with the system text
  // alone, whose refusal is the question's own.
  std::optional<RefusedPrompt> first_refusal;
  for (int refit = 0; refit < 2; ++refit) {
    // A refusal after streamed text was taken as the reply cut short.
    if (!turn.stream_error || !turn.stream_error->context_refusal()) return {};
    const ContextCounts counts = *turn.stream_error->context_refusal();
    PromptInput input = prompt_input(turn);
    if (counts.prompt_tokens && counts.context) {
      input.engine_count = EngineCount{*counts.prompt_tokens, prompt_bytes(turn.prompt.messages),
                                       static_cast<uint32_t>(std::min<uint64_t>(*counts.context, UINT32_MAX))};
      const RefusedPrompt refused = refused_prompt(*counts.prompt_tokens, turn.prompt.messages);
      if (refit == 0) {
        first_refusal = refused;
      } else if (first_refusal) {
        input.engine_count->refusals = std::pair{*first_refusal, refused};
      }
    }
    if (holds_question_alone(turn.prompt)) {
      // On the first refusal the engine's count tells how long the question
      // may be; without it, when the count finds room, or on a later refusal
      // the engine's own refusal stands.
      if (refit == 0 && input.engine_count) RZ_CHECK(check_question_fits(input));
      return {};
    }
    logger()->info("the engine refused the prompt ({}); assembling it again", to_string(*turn.stream_error));
    // The assembly is the first one's, counted by the engine: older pairs,
    // then the newest pair, then passages give way. After the first refusal
    // by one ratio, which can be wrong for a prompt of mixed languages; after
    // the second by what the two refused prompts tell of each language, so
    // the newest pairs that fit stay. A question the count finds too long is
    // sent alone, and the engine decides.
    const bool counted = input.engine_count && (refit == 0 || input.engine_count->refusals);
    if (counted && check_question_fits(input)) {
      turn.prompt = assemble_prompt(input);
    } else {
      turn.prompt = assemble_prompt(question_alone_input(turn));
    }
    turn.stream_error.reset();
    RZ_CHECK(stream_reply(ctx, turn));
  }
  return {};
}

Status check_grounding(const ChatContext&, Turn& turn) {
  std::vector<rag::CitationRef> citations;
  for (const db::Citation& c : turn.prompt.citations) citations.push_back({c.index, c.url});
  turn.answer = rag::check_grounding(question_of(turn), turn.prompt.sources, turn.answer, citations);
  if (turn.stream_error) {
    if (turn.answer.empty()) return fail(std::move(*turn.stream_error));
    logger()->warn("stream ended with error after partial output: {}", to_string(*turn.stream_error));
  }
  return {};
}

Status store_answer(const ChatContext& ctx, Turn& turn) {
  if (trim_white_space(turn.answer).empty() && trim_white_space(turn.reasoning).empty()) {
    if (turn.token.is_cancelled()) return {};
    return fail(coded_error(codes::kEmptyReply, "the model returned an empty reply"));
  }
  // A broken regeneration keeps the reply it was to replace.
  if (turn.stream_error && turn.replaces) return fail(std::move(*turn.stream_error));
  const db::ChatMessage stored = RZ_TRY(save_assistant_message(
      ctx.db, turn.conversation_id, std::move(turn.answer), std::move(turn.reasoning), turn.prompt.citations,
      turn.tokens_per_sec, turn.web_query, {turn.stream_error.has_value(), turn.web_failed}, turn.replaces));
  // A question with a stored reply is kept, whatever the failure.
  turn.stored_question.reset();
  // The partial reply stays stored, and the turn is announced as failed.
  if (turn.stream_error) return fail(std::move(*turn.stream_error));
  send_chat_event(turn.events, done_event(stored));
  return {};
}

}  // namespace zedevared_uzo::chat
