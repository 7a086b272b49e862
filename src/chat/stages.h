#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/context.h"
#include "chat/events.h"
#include "chat/prompt.h"
#include "core/cancellation.h"
#include "core/result.h"
#include "core/task_registry.h"
#include "db/assistants.h"
#include "db/conversations.h"
#include "models/memory_assessment.h"
#include "models/memory_profile.h"
#include "providers/provider.h"
#include "rag/passage.h"
#include "web_search/search_result.h"

namespace zedevared_uzo::chat {

// The assistant's sampling settings, max_tokens clamped to [64, 8192].
struct Sampling {
  double temperature = 0.7;
  double top_p = 0.9;
  int64_t max_tokens = 1024;
  std::string system_prompt;
};

// One chat turn as it passes through the stages: what the command asked for,
// then what each stage adds.
struct Turn {
  std::string conversation_id;
  std::optional<std::string> content;  // a new user message to store first
  EventSink events;
  // A regeneration: the reply it replaces (left out of the prompt, replaced
  // by the new one when that is stored, kept when the turn fails).
  std::optional<std::string> replaces;
  // The registration of the turn; the handle releases it however the turn
  // ends.
  std::optional<TaskRegistry::Handle> registration;
  // The place of the request that asked for the turn in the order of
  // requests: a stop that came after it, before the turn was registered, is
  // held for it and stops it from the start. None: after every stop.
  std::optional<uint64_t> requested;
  // The new user message as this turn stored it, and whether it gave the
  // conversation its title.
  std::optional<std::string> stored_question;
  bool titled = false;

  CancellationToken token;
  db::Conversation conversation;
  std::optional<db::Assistant> assistant;
  Sampling sampling;
  std::string model_key;
  std::vector<db::ChatMessage> history;  // oldest first, the question included
  std::vector<std::string> scope;        // ready documents to search
  models::MemoryProfile profile = models::MemoryProfile::kStandard;
  std::vector<rag::RetrievedPassage> passages;
  std::vector<web_search::SearchResult> web_results;
  std::optional<std::string> web_query;
  bool web_failed = false;  // a web search ran and found nothing
  GatheredSources gathered;
  std::optional<models::MemoryAssessment> assessment;  // none for a provider-qualified key
  AssembledPrompt prompt;
  std::shared_ptr<providers::Provider> provider;
  std::string model_name;
  std::string answer;
  std::string reasoning;
  std::optional<double> tokens_per_sec;
  std::optional<AppError> stream_error;  // the stream failed (after any text it gave)
  // The turn ended quietly (stopped while searching the web): no later stage
  // runs and nothing more is stored.
  bool ended = false;
};

// The stages of a reply, in pipeline order. Each reads what the earlier ones
// put into the turn; a failure ends the turn.

// Registers the turn unless it came registered; "busy" when another turn of
// the conversation runs.
Status register_turn(const ChatContext& ctx, Turn& turn);
// The conversation, its assistant with the sampling, and the model key.
Status load_turn(const ChatContext& ctx, Turn& turn);
// Refuses, before it is stored, a new user message that the model's context
// cannot hold beside the system text (with the rules of the sources the
// conversation can have: documents in scope, web search on) and the smallest
// answer (message_too_long).
Status fit_question(const ChatContext& ctx, Turn& turn);
// Stores the new user message (titling an untitled conversation) and
// announces it; nothing without new content.
Status store_question(const ChatContext& ctx, Turn& turn);
// Takes back the user message this turn stored, and the title it gave, once
// the message was refused as too long: the person shortens it and sends it
// again. A failure is logged; the refusal stands.
void withdraw_question(const ChatContext& ctx, const Turn& turn);
// The conversation's messages, without the reply a regeneration replaces;
// it must hold a user message to answer.
Status read_history(const ChatContext& ctx, Turn& turn);
// The ready documents of the conversation, and of its assistant when that
// uses knowledge.
Status find_scope(const ChatContext& ctx, Turn& turn);
// The machine's memory profile; on a low-memory computer, waits (20 s at
// most) while indexing holds memory; a stop ends the wait with "cancelled".
Status wait_for_memory(const ChatContext& ctx, Turn& turn);
// On a low-memory computer: the passages first ("searching"), then the
// embedding server makes room for the chat server.
Status retrieve_before_web(const ChatContext& ctx, Turn& turn);
// With web search on for the conversation: web results and the web query
// (the web stage); a stop while it runs ends the turn quietly.
Status search_web(const ChatContext& ctx, Turn& turn);
// On the other computers: the passages after the web stage ("searching").
Status retrieve_passages(const ChatContext& ctx, Turn& turn);
// The chat server's launch plan for a local key; "context_limited" when the
// context was cut to fit memory.
Status plan_server(const ChatContext& ctx, Turn& turn);
// Numbers the passages, then the web results, as sources with citations.
Status admit_sources(const ChatContext& ctx, Turn& turn);
// The prompt with the sources that fit the context; message_too_long when
// the question does not fit beside the system text.
Status build_prompt(const ChatContext& ctx, Turn& turn);
// The provider and model name; when a server is to start, "loading_model",
// and a refusal with "session_memory" below 1 GiB available (a running server
// of the model is used without the guard).
Status prepare_model(const ChatContext& ctx, Turn& turn);
// Streams the reply as the citations (when sources were admitted),
// "generating", reasoning and content events; a failed stream is noted for
// the grounding stage (the engine's refusal after streamed text as
// context_full: the reply is cut, the message was sent).
Status stream_reply(const ChatContext& ctx, Turn& turn);
// When the engine refused the prompt as larger than its context before it
// streamed anything, assembles it once more with every estimate scaled by
// what the engine counted (older pairs, then the newest pair, then passages
// give way) and streams that; when that is refused too, assembles it a third
// time by what both refusals tell of each language's cost, so the newest
// pairs that fit stay. Without usable counts, or when even the question does
// not fit by them, sends the question with the system text alone. Three
// requests a turn at most. Only the refusal of the question alone fails the
// turn as message_too_long (saying how long the question may be when the
// engine counted it).
Status refit_refused_prompt(const ChatContext& ctx, Turn& turn);
// Checks the answer against the admitted sources (every reply, with or
// without sources); then a failed stream fails the turn when no answer is
// left, else it is logged and the answer kept for the store stage.
Status check_grounding(const ChatContext& ctx, Turn& turn);
// Stores the reply with its marks (cut short by a failed stream, a web
// search that found nothing) and announces it with "done"; an empty reply is
// refused.
// A regeneration replaces the earlier reply in the same transaction. After a
// failed stream the partial answer is stored (a regeneration stores nothing
// and keeps the earlier reply) and the turn fails with the stream's error,
// so the error event follows the stored message and no "done" is sent.
Status store_answer(const ChatContext& ctx, Turn& turn);

AppError busy_error();
// "cancelled" "generation cancelled": the reply was stopped.
AppError cancelled_error();

// The passage count from the ragTopK setting's text: an unsigned decimal
// (a leading "+" allowed), 4 when it does not parse, kept within 1..10.
size_t retrieval_count(std::string_view setting);

}  // namespace zedevared_uzo::chat
