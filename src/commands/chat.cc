/*
 * Produces the assistant's reply to a conversation and reports its progress as JSON events.
 * run_chat_turn wraps generate_reply and turns its failure into an error event. generate_reply
 * claims the conversation, picks assistant and model, stores the new user message, reads the
 * history back, fits it into the model's context with assemble_prompt, streams the answer and
 * stores it. The order matters: the model is settled before anything is written, and the launch
 * plan comes before the prompt because it gives the context size. While streaming, deltas collect
 * in StreamBuffers, which the provider's callback shares with the code that runs after the stream.
 */
#include "commands/chat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/state.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings.h"
#include "models/catalog.h"
#include "models/hardware.h"
#include "models/memory_assessment.h"
#include "models/model_key.h"
#include "models/recommendation.h"
#include "providers/launch_planning.h"
#include "providers/resources.h"

namespace zedevared_uzo::commands {

namespace {

auto logger() { return log::get("zedevared_uzo::commands::chat"); }

// True for the UTF-8 bytes of the form 10xxxxxx, which continue a character. The Arabic letter
// seen is D8 B3: D8 starts the character and B3 continues it.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Counts code points, not bytes or visible glyphs: an Arabic letter counts once, and a combining
// mark after it counts again. Length limits and token estimates in this file rest on this count.
size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

}  // namespace

// ---- Events

Json user_message_event(const db::ChatMessage& message) {
  return Json{{"type", "userMessage"}, {"message", db::serialize_chat_message(message)}};
}
Json status_event(std::string_view stage) { return Json{{"type", "status"}, {"stage", stage}}; }
Json citations_event(const std::vector<db::Citation>& citations) {
  Json list = Json::array();
  for (const auto& c : citations) list.push_back(db::serialize_citation(c));
  return Json{{"type", "citations"}, {"citations", std::move(list)}};
}
Json web_query_event(std::string_view query) { return Json{{"type", "webQuery"}, {"query", query}}; }
Json content_event(std::string_view delta) { return Json{{"type", "content"}, {"delta", delta}}; }
Json reasoning_event(std::string_view delta) { return Json{{"type", "reasoning"}, {"delta", delta}}; }
Json done_event(const db::ChatMessage& message) {
  return Json{{"type", "done"}, {"message", db::serialize_chat_message(message)}};
}
Json error_event(const AppError& error) {
  return Json{{"type", "error"}, {"code", error_kind_name(error)}, {"message", to_string(error)}};
}

// A null channel drops the event, so a turn without a listener still runs and is stored.
void send_chat_event(app::Channel* channel, const Json& event) {
  if (channel != nullptr) channel->send(event);
}

// ---- Text helpers

std::string take_chars(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // The cut falls on the first byte of character n + 1, so no character is split. For three
    // two-byte letters and n = 2, the third starts at byte 4 and the first four bytes are
    // returned. A text of n characters or fewer runs through the loop and is returned whole.
    if (seen == n) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::string truncate_chars(std::string_view text, size_t n) {
  std::string out = take_chars(text, n);
  // The ellipsis comes on top of the n characters, so a cut text has n + 1 of them; a text of
  // exactly n stays as it is.
  if (char_count(text) > n) out += "\u2026";
  return out;
}

std::string title_from_message(std::string_view content) {
  // Without a newline find returns npos and the whole content is the line. A message that starts
  // with a newline gives an empty title.
  std::string_view line = content.substr(0, content.find('\n'));
  // The line is shorter than the content only if a newline was found, so this strips the carriage
  // return of a CRLF ending: "Hi\r\nthere" becomes "Hi".
  if (line.size() < content.size() && line.ends_with('\r')) line.remove_suffix(1);
  return truncate_chars(trim_white_space(line), 48);
}

// ---- Conversation helpers

std::string assistant_id_or_default(const std::optional<std::string>& assistant_id) {
  // Only an absent id falls back to the default; an empty string is present and is used as it
  // stands.
  return assistant_id ? *assistant_id : std::string(db::kDefaultAssistantId);
}

// An assistant that does not exist is an empty optional, not an error. resolve_chat_model and
// sampling_of both accept that.
Result<std::optional<db::Assistant>> load_assistant(state::AppState& state, std::string_view assistant_id) {
  return db::with_database(state.db, [&](db::Connection& c) { return db::get_assistant(c, assistant_id); });
}

namespace {

// Whether an installed model file (a "<key>.gguf" in a model directory) is a
// chat model: every model but the catalog's embedding models.
bool any_installed_chat_model(const state::AppState& state, const std::vector<models::CatalogModel>& catalog) {
  std::vector<std::filesystem::path> dirs{state.local_provider->models_dir()};
  if (state.local_provider->models_read_dir()) dirs.push_back(*state.local_provider->models_read_dir());
  for (const auto& dir : dirs) {
    // With an error code the iterator does not throw: a missing or unreadable directory just ends
    // its own loop, and the next directory is still searched.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Kept apart from ec, so an entry whose type can't be read is skipped without ending the
      // scan.
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || it->path().extension() != ".gguf") continue;
      const auto [model_id, quant] = models::split_model_key(it->path().stem().string());
      const models::CatalogModel* model = models::find_catalog_model(catalog, model_id);
      // A file the catalog does not know counts as a chat model, so a model the user added by hand
      // is recognised.
      if (model == nullptr || model->kind == models::ModelKind::kChat) return true;
    }
  }
  return false;
}

// Meant for local keys. Both uses in resolve_chat_model test for a colon first, since a
// provider-qualified key has no file to look for.
bool key_installed(const state::AppState& state, std::string_view key) {
  return models::model_file_exists(state.local_provider->models_dir(), state.local_provider->models_read_dir(), key);
}

}  // namespace

Result<std::string> resolve_chat_model(state::AppState& state, const std::optional<std::string>& conversation_model,
                                       const std::optional<db::Assistant>& assistant) {
  std::optional<std::string> default_key;
  std::vector<models::CatalogModel> catalog_models;
  {
    // Does not wait for a writer holding the catalog. Without the lock there is no recommended
    // default, and the bundled catalog serves to tell chat models from embedding models.
    std::shared_lock lock(state.catalog_lock, std::try_to_lock);
    if (lock.owns_lock()) {
      const auto recommendation = models::recommend_model(state.catalog, models::hardware_snapshot());
      // A recommendation that carries the low-memory warning is not taken as a silent default; the
      // user then has to choose a model.
      if (recommendation && recommendation->warning != models::kWarningLowRam) {
        std::string key = fmt::format("{}@{}", recommendation->model_id, recommendation->quant);
        // A recommended local model becomes the default only if its file is present; otherwise the
        // turn ends in one of the two errors at the bottom.
        if (key.find(':') != std::string::npos || key_installed(state, key)) default_key = std::move(key);
      }
      // Copied so that the directory scan further down runs after the lock is released.
      catalog_models = state.catalog.models;
    } else {
      catalog_models = models::parse_bundled_catalog().models;
    }
  }
  // Order of precedence: the conversation's own model, the assistant's, then the active model
  // setting.
  std::vector<std::optional<std::string>> candidates{conversation_model};
  if (assistant) candidates.push_back(assistant->model_id);
  candidates.push_back(db::get_setting_or_default(state.db, "activeModel"));
  // The first non-empty candidate decides, for good or ill. If the conversation names a model that
  // is gone, the result is model_missing even when the active model is installed, so a reply never
  // silently comes from a model other than the chosen one.
  for (const auto& candidate : candidates) {
    if (!candidate || candidate->empty()) continue;
    if (candidate->find(':') != std::string::npos) return *candidate;
    if (key_installed(state, *candidate)) return *candidate;
    return fail(coded_error("model_missing", "the selected model is not installed"));
  }
  if (default_key) return *default_key;
  // Separates two cases the user solves differently: a model is there but none is chosen, or there
  // is none to choose.
  if (any_installed_chat_model(state, catalog_models)) {
    return fail(coded_error("model_unselected", "choose an installed model"));
  }
  return fail(coded_error("no_model", "no chat model installed"));
}

Result<db::ChatMessage> save_user_message(state::AppState& state, std::string_view conversation_id,
                                          std::string_view content) {
  // The empty fields after the content are, in order, reasoning, citations, speed and web query,
  // which belong to replies.
  db::NewMessage message{
      std::string(conversation_id), "user", std::string(content), std::nullopt, {}, std::nullopt, std::nullopt};
  return db::with_database(state.db, [&](db::Connection& c) { return db::insert_message(c, message); });
}

Result<std::vector<db::ChatMessage>> load_history(state::AppState& state, std::string_view conversation_id) {
  return db::with_database(state.db, [&](db::Connection& c) { return db::list_messages(c, conversation_id); });
}

// The pointer refers into the vector and lasts as long as that is unchanged. The message found
// need not be the last one, as replies may follow it; null means the user has said nothing.
const db::ChatMessage* last_user_message(const std::vector<db::ChatMessage>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role == "user") return &*it;
  }
  return nullptr;
}

Status set_conversation_title(state::AppState& state, std::string_view conversation_id, const std::string& title) {
  return db::with_database(state.db, [&](db::Connection& c) {
    return db::update_conversation_field(c, conversation_id, title, std::nullopt, std::nullopt);
  });
}

Result<db::ChatMessage> save_assistant_message(state::AppState& state, std::string_view conversation_id,
                                               std::string content, std::string reasoning,
                                               std::vector<db::Citation> citations,
                                               std::optional<double> tokens_per_sec,
                                               std::optional<std::string> web_query) {
  // Empty reasoning is stored as absent. The conditional tests the string before moving from it,
  // so the order inside the expression is sound.
  db::NewMessage message{
      std::string(conversation_id), "assistant",
      std::move(content),           reasoning.empty() ? std::nullopt : std::optional<std::string>(std::move(reasoning)),
      std::move(citations),         tokens_per_sec,
      std::move(web_query)};
  return db::with_database(state.db, [&](db::Connection& c) { return db::insert_message(c, message); });
}

// Messages with another role are left out of the prompt by assemble_prompt, which writes its own
// system message.
bool is_chat_role(const db::ChatMessage& message) { return message.role == "user" || message.role == "assistant"; }

// ---- Prompt assembly

const std::string_view kQuestionRule =
    "سؤال المستخدم هو المهمة. الحقائق التي يكتبها داخل سؤاله جزء من السؤال، ولا تُعامل كأنها معلومة خارجية مفقودة.";

uint64_t estimate_tokens(std::string_view text) {
  const uint64_t c = char_count(text);
  // Half the characters, rounded up: 5 gives 5 - 2 = 3, and 0 gives 0. assemble_prompt turns its
  // remaining budget back into characters with the same ratio of two per token.
  return c - c / 2;
}

std::string today_date() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // A clock set before 1970 is raised to the epoch, giving 1970-01-01. No time zone is applied, so
  // the date is the UTC one.
  if (now < system_clock::time_point{}) now = system_clock::time_point{};
  const year_month_day ymd{floor<days>(now)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

AssembledPrompt assemble_prompt(const PromptInput& input) {
  constexpr int64_t kReserve = 48;
  constexpr int64_t kAnswerFloor = 64;
  // A colon marks a key of the form provider:model. No chat server is planned for it and the
  // caller passes 0 as launch context, so a fixed size is used instead.
  const bool qualified = input.model_key.find(':') != std::string::npos;
  const int64_t context = qualified ? kQualifiedKeyContext : input.launch_context;

  // The system text. Source rules (the date line for web results, the data
  // and facts rules, the overflow note) join it once sources are gathered.
  std::string system(kQuestionRule);
  const std::string_view own = trim_white_space(input.system_prompt);
  // The assistant's own instructions come first and the question rule follows after a blank line.
  // A prompt of white space alone counts as none.
  if (!own.empty()) system = std::string(own) + "\n\n" + system;

  std::vector<const db::ChatMessage*> kept;
  for (const auto& m : input.history) {
    if (is_chat_role(m)) kept.push_back(&m);
  }
  std::string question;
  // The question is taken out of the list so that it is not also treated as history; it is added
  // back as the closing message.
  if (!kept.empty() && kept.back()->role == "user") {
    question = kept.back()->content;
    kept.pop_back();
  }
  std::vector<std::pair<const db::ChatMessage*, const db::ChatMessage*>> pairs;
  // Only a user message directly followed by a reply forms a pair. In user, user, assistant the
  // first message never got an answer and is skipped, so the history sent alternates strictly
  // between the two roles.
  for (size_t i = 0; i < kept.size();) {
    if (i + 1 < kept.size() && kept[i]->role == "user" && kept[i + 1]->role == "assistant") {
      pairs.emplace_back(kept[i], kept[i + 1]);
      i += 2;
    } else {
      ++i;
    }
  }

  const int64_t answer = std::max(input.max_tokens, kAnswerFloor);
  // Room for the answer is set aside before any history. With a context of 4096, 300 tokens of
  // system text and question and an answer of 1024, 300 + 1024 + 48 = 1372 are used and 2724
  // remain, which is 5448 characters of history.
  const int64_t used = static_cast<int64_t>(estimate_tokens(system) + estimate_tokens(question)) + answer + kReserve;
  // Must not go below zero: the conversion to an unsigned type below would turn a negative budget
  // into a huge one.
  const int64_t budget = std::max<int64_t>(context - used, 0);
  // Source admission and the grounded question take their share of the
  // budget here once sources are gathered.

  const uint64_t history_chars = static_cast<uint64_t>(budget) * 2;
  size_t included = 0;
  uint64_t sum = 0;
  // Walks from the newest pair back and stops at the first that does not fit, so the history has
  // no gaps. With 1000 characters and pairs of 400, 500 and 300, newest first, the sums are 400,
  // 900 and 1200, and two pairs are kept.
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    sum += char_count(it->first->content) + char_count(it->second->content);
    // The newest pair goes in even if it alone exceeds the budget, so a follow-up question keeps
    // the exchange it refers to.
    if (sum > history_chars && included > 0) break;
    ++included;
  }

  AssembledPrompt out;
  out.messages.push_back({"system", std::move(system)});
  // Starts at the oldest included pair, which puts the messages back in the order they were said.
  for (size_t i = pairs.size() - included; i < pairs.size(); ++i) {
    out.messages.push_back({"user", pairs[i].first->content});
    out.messages.push_back({"assistant", pairs[i].second->content});
  }
  out.messages.push_back({"user", std::move(question)});
  return out;
}

// ---- The reply pipeline

AppError busy_error() { return coded_error("busy", "a reply is already being generated"); }

namespace {

// The defaults apply when the conversation's assistant can't be found.
struct Sampling {
  double temperature = 0.7;
  double top_p = 0.9;
  int64_t max_tokens = 1024;
  std::string system_prompt;
};

Sampling sampling_of(const std::optional<db::Assistant>& assistant) {
  if (!assistant) return {};
  // The answer length is held between 64 and 8192: a stored 20 becomes 64 and 10000 becomes 8192.
  // Temperature and top_p pass unchanged.
  return {assistant->temperature, assistant->top_p, std::clamp<int64_t>(assistant->max_tokens, 64, 8192),
          assistant->system_prompt};
}

// The delta callback's shared state: what the stream delivered so far.
struct StreamBuffers {
  // Borrowed from the turn's shared pointer and may be null, which send_chat_event accepts.
  app::Channel* channel = nullptr;
  std::atomic<bool> started{false};
  std::mutex content_mutex;
  std::string content;
  std::mutex reasoning_mutex;
  std::string reasoning;

  void on_delta(const providers::StreamDelta& delta) {
    // exchange returns the old value, so only the first delta, of either kind, announces that
    // generation has begun, even if two arrive at once.
    if (!started.exchange(true)) send_chat_event(channel, status_event(kStageGenerating));
    if (delta.kind == providers::StreamDelta::Kind::kReasoning) {
      {
        // Held for the append alone and released before the event goes out, so a slow listener
        // does not keep the buffer locked.
        std::lock_guard lock(reasoning_mutex);
        reasoning += delta.text;
      }
      send_chat_event(channel, reasoning_event(delta.text));
    } else {
      {
        std::lock_guard lock(content_mutex);
        content += delta.text;
      }
      send_chat_event(channel, content_event(delta.text));
    }
  }
};

// Waits while indexing passes hold memory on a low-memory computer.
Status wait_for_indexing(const ActivityTracker& tracker) {
  const auto start = std::chrono::steady_clock::now();
  // Returns at once when nothing is being indexed. Otherwise it looks again every 20 ms and gives
  // up with embedding_busy after 20 seconds.
  while (tracker.active_embedding_count() != 0) {
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(20)) {
      return fail(coded_error("embedding_busy", models::memory_reason_message(models::kReasonEmbeddingBusy)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

Result<TaskRegistry::Handle> register_turn(state::AppState& state, const std::string& conversation_id) {
  std::optional<TaskRegistry::Handle> handle = state.generations.register_task(conversation_id);
  // No handle means this conversation already has a turn running, so a second one is refused, not
  // queued.
  if (!handle) return fail(busy_error());
  return std::move(*handle);
}

}  // namespace

// Content is the new user message; without it the turn answers the last one already stored. A
// caller that has registered the turn passes its handle, otherwise the turn registers itself. Most
// steps return on the first failure, and a user message saved before that stays in the
// conversation.
Status generate_reply(state::AppState& state, const std::string& conversation_id,
                      const std::optional<std::string>& content, const std::shared_ptr<app::Channel>& channel,
                      std::optional<TaskRegistry::Handle> registration) {
  // 1. Register the turn; the handle releases it however the turn ends.
  if (!registration) registration.emplace(RZ_TRY(register_turn(state, conversation_id)));
  const CancellationToken token = registration->token();
  app::Channel* events = channel.get();

  // 2-4. Conversation, assistant, model key.
  auto found = db::with_database(state.db, [&](db::Connection& c) { return db::get_conversation(c, conversation_id); });
  // Two layers of failure: the query itself went wrong, or it ran and found no such conversation.
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail(coded_error("not_found", "conversation not found"));
  const db::Conversation conversation = std::move(**found);
  const std::optional<db::Assistant> assistant =
      RZ_TRY(load_assistant(state, assistant_id_or_default(conversation.assistant_id)));
  // Settled before the user message is stored, so a turn with no usable model leaves nothing
  // behind in the history.
  const std::string model_key = RZ_TRY(resolve_chat_model(state, conversation.model_id, assistant));

  // 5. The new user message, and the title of an untitled conversation.
  if (content) {
    // Stored before the history is loaded, because the prompt takes its question from the end of
    // that history. The event follows the insert and so carries the stored message.
    const db::ChatMessage stored = RZ_TRY(save_user_message(state, conversation_id, *content));
    if (conversation.title.empty()) {
      RZ_CHECK(set_conversation_title(state, conversation_id, title_from_message(*content)));
    }
    send_chat_event(events, user_message_event(stored));
  }

  // 6. History and question.
  const std::vector<db::ChatMessage> history = RZ_TRY(load_history(state, conversation_id));
  if (last_user_message(history) == nullptr) return fail(message_error("no user message to answer"));

  // 7-11. Memory profile and sources. Document retrieval (with its
  // "searching" status) and the web stage slot in here; until they exist a
  // reply has no passages and no web results, and no web query.
  providers::LocalProvider& local = *state.local_provider;
  // Other memory profiles go on without waiting, even while indexing is active.
  if (providers::current_memory_profile(local) == models::MemoryProfile::kLowMemory) {
    RZ_CHECK(wait_for_indexing(*local.activity()));
  }
  const std::optional<std::string> web_query;

  // 12. Sampling.
  const Sampling sampling = sampling_of(assistant);

  // 13. The chat server's plan (none for a provider-qualified key).
  std::optional<models::MemoryAssessment> assessment;
  if (model_key.find(':') == std::string::npos) {
    // Only a local key gets a plan; its launch context sets the size of the prompt below.
    assessment = RZ_TRY(providers::plan_chat_server(local, model_key));
    if (assessment->context_limited) send_chat_event(events, status_event(kStageContextLimited));
  }

  // 14-15. The prompt; the citations of admitted sources.
  const AssembledPrompt prompt = assemble_prompt(
      {history, sampling.system_prompt, sampling.max_tokens, model_key, assessment ? assessment->launch_context : 0});
  if (!prompt.citations.empty()) send_chat_event(events, citations_event(prompt.citations));

  // 16. Provider, model load notice, memory guard.
  auto [provider, model_name] = RZ_TRY(providers::resolve_provider(state.providers, model_key));
  if (provider->prepare(model_name)) send_chat_event(events, status_event(kStageLoadingModel));
  const models::HardwareInfo hardware = models::hardware_snapshot();
  // The reading counts only when it is known; on a system that can't report free memory the turn
  // goes on.
  if (hardware.available_ram_known && hardware.available_ram_bytes < models::kGiB) {
    return fail(coded_error("session_memory", models::memory_reason_message(models::kReasonSessionMemory)));
  }

  // 17. Stream.
  StreamBuffers buffers;
  // The callback holds a reference to these buffers on the stack, so it must not run after this
  // function has returned.
  buffers.channel = events;
  const providers::ChatRequest request{model_name, prompt.messages, sampling.temperature, sampling.top_p,
                                       sampling.max_tokens};
  Result<providers::StreamSummary> streamed = provider->chat_stream(
      request, [&buffers](const providers::StreamDelta& delta) { buffers.on_delta(delta); }, token);

  // 18. After the stream.
  if (token.is_cancelled()) return fail(coded_error("cancelled", "generation cancelled"));
  std::string answer;
  std::string reasoning;
  {
    std::lock_guard lock(buffers.content_mutex);
    answer = std::move(buffers.content);
  }
  {
    std::lock_guard lock(buffers.reasoning_mutex);
    reasoning = std::move(buffers.reasoning);
  }
  // The answer check against the admitted sources replaces `answer` here
  // once sources are gathered.
  std::optional<double> tokens_per_sec;
  if (!streamed) {
    // An error after some content still keeps that content as the reply, with no speed recorded.
    // Reasoning alone does not save the turn here.
    if (answer.empty()) return fail(std::move(streamed.error()));
    logger()->warn("stream ended with error after partial output: {}", to_string(streamed.error()));
  } else {
    tokens_per_sec = streamed->tokens_per_sec;
  }
  // After a stream that ended well, reasoning without an answer is still stored; only when both
  // are blank is the reply called empty.
  if (trim_white_space(answer).empty() && trim_white_space(reasoning).empty()) {
    if (token.is_cancelled()) return {};
    return fail(coded_error("empty_reply", "the model returned an empty reply"));
  }

  // 19-20. Store and announce.
  const db::ChatMessage stored = RZ_TRY(save_assistant_message(
      state, conversation_id, std::move(answer), std::move(reasoning), prompt.citations, tokens_per_sec, web_query));
  // Sent after the insert, so the listener receives the message as stored.
  send_chat_event(events, done_event(stored));
  return {};
}

Status run_chat_turn(state::AppState& state, const std::string& conversation_id,
                     const std::optional<std::string>& content, const std::shared_ptr<app::Channel>& channel,
                     std::optional<TaskRegistry::Handle> registration) {
  Status done = generate_reply(state, conversation_id, content, channel, std::move(registration));
  // The listener gets the error as an event and the caller still gets it as the return value. This
  // covers each failure return of generate_reply, which sends no error events itself.
  if (!done) send_chat_event(channel.get(), error_event(done.error()));
  return done;
}

}  // namespace zedevared_uzo::commands
