#include "providers/chat_stream.h"

#include "core/error_codes.h"

#include <cmath>

#include <fmt/format.h>
#include <limits>

#include "core/text.h"
#include "models/recommendation.h"
#include "providers/launch_planning.h"
#include "providers/local_provider.h"

namespace zedevared_uzo::providers {

namespace {

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// A count of the engine's refusal: a positive whole number within 64 bits;
// none when left out or anything else (a number past 64 bits is read as a
// fraction).
std::optional<uint64_t> refusal_count(const Json& error, const char* key) {
  const auto it = error.find(key);
  if (it == error.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<uint64_t>();
  if (value == 0) return std::nullopt;
  return value;
}

// What the counts tell, in words: both, one of them, or neither.
std::string refusal_text(const ContextCounts& counts) {
  constexpr std::string_view kLead = "the message is too long for this model's context";
  if (counts.prompt_tokens && counts.context) {
    return fmt::format("{}: the prompt has {} tokens, and the context holds {}", kLead, *counts.prompt_tokens,
                       *counts.context);
  }
  if (counts.prompt_tokens) return fmt::format("{}: the prompt has {} tokens", kLead, *counts.prompt_tokens);
  if (counts.context) return fmt::format("{}, which holds {} tokens", kLead, *counts.context);
  return std::string(kLead);
}

}  // namespace

std::optional<AppError> context_refusal(const Json& error) {
  if (!error.is_object()) return std::nullopt;
  const auto type = error.find("type");
  if (type == error.end() || *type != "exceed_context_size_error") return std::nullopt;
  const ContextCounts counts{refusal_count(error, "n_prompt_tokens"), refusal_count(error, "n_ctx")};
  return coded_error(codes::kMessageTooLong, refusal_text(counts)).with_context_refusal(counts);
}

std::string engine_status_message(long status, std::string_view reason, std::string_view body,
                                  const std::optional<std::string>& credential) {
  std::string_view phrase = platform::reason_phrase(status);
  if (phrase.empty()) phrase = reason;
  std::string status_text = phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
  return models::sanitize_engine_message(fmt::format("{}: {}", status_text, utf8_lossy(body)), credential);
}

Json chat_completion_body(const ChatRequest& request) {
  Json messages = Json::array();
  for (const auto& m : request.messages) messages.push_back(Json{{"content", m.content}, {"role", m.role}});
  return Json{{"max_tokens", request.max_tokens},
              {"messages", std::move(messages)},
              {"model", request.model},
              {"stream", true},
              {"stream_options", Json{{"include_usage", true}}},
              {"temperature", finite_or_null(request.temperature)},
              {"top_p", finite_or_null(request.top_p)}};
}

Status ChatEventParser::feed(std::string_view chunk) {
  if (done_) return {};
  // The bytes kept from earlier chunks hold no line feed.
  size_t search_from = buffer_.size();
  buffer_.append(chunk);
  size_t start = 0;
  while (!done_) {
    const size_t lf = buffer_.find('\n', search_from);
    if (lf == std::string::npos) break;
    Status handled = handle_line(std::string_view(buffer_).substr(start, lf + 1 - start));
    start = lf + 1;
    search_from = start;
    if (!handled) return handled;
  }
  buffer_.erase(0, start);
  if (!done_ && buffer_.size() > kMaxStreamLine) {
    return fail(coded_error(codes::kEngineError, "stream line longer than 16 MiB"));
  }
  return {};
}

Status ChatEventParser::handle_line(std::string_view raw) {
  const std::string decoded = utf8_lossy(raw);
  const std::string_view line = trim_white_space(decoded);
  if (!line.starts_with("data:")) return {};
  const std::string_view payload = trim_white_space(line.substr(5));
  if (payload == "[DONE]") {
    done_ = true;
    return {};
  }
  Json event = Json::parse(payload, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return {};
  if (auto error = event.find("error"); error != event.end()) {
    if (std::optional<AppError> refusal = context_refusal(*error)) return fail(std::move(*refusal));
    return fail(coded_error(codes::kEngineError, models::sanitize_engine_message(dump_compact(*error), credential_)));
  }
  std::optional<StreamDelta> reasoning;
  std::optional<StreamDelta> content;
  if (auto choices = event.find("choices"); choices != event.end() && choices->is_array() && !choices->empty()) {
    const Json& choice = choices->front();
    if (choice.is_object()) {
      if (auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
        auto text_of = [&](const char* key) -> std::optional<std::string> {
          auto it = delta->find(key);
          if (it == delta->end() || !it->is_string()) return std::nullopt;
          std::string text = it->get<std::string>();
          if (text.empty()) return std::nullopt;
          return text;
        };
        if (auto text = text_of("reasoning_content")) reasoning = StreamDelta{StreamDelta::Kind::kReasoning, *text};
        if (auto text = text_of("content")) content = StreamDelta{StreamDelta::Kind::kContent, *text};
      }
      if (auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
        finish_reason_ = reason->get<std::string>();
      }
    }
  }
  if (auto timings = event.find("timings"); timings != event.end() && timings->is_object()) {
    if (auto pps = timings->find("predicted_per_second"); pps != timings->end() && pps->is_number()) {
      predicted_per_second_ = pps->get<double>();
    }
  }
  if (auto usage = event.find("usage"); usage != event.end() && usage->is_object()) {
    if (auto tokens = usage->find("completion_tokens"); tokens != usage->end()) {
      if (tokens->is_number_unsigned()) {
        completion_tokens_ = tokens->get<uint64_t>();
      } else if (tokens->is_number_integer() && tokens->get<int64_t>() >= 0) {
        completion_tokens_ = static_cast<uint64_t>(tokens->get<int64_t>());
      }
    }
  }
  for (auto* delta : {&reasoning, &content}) {
    if (!*delta) continue;
    ++delta_count_;
    on_delta_(**delta);
  }
  return {};
}

std::optional<double> stream_tokens_per_second(const ChatEventParser& parser, std::chrono::nanoseconds elapsed) {
  if (parser.predicted_per_second()) return parser.predicted_per_second();
  if (parser.delta_count() == 0) return std::nullopt;
  const double tokens = static_cast<double>(parser.completion_tokens().value_or(parser.delta_count()));
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1000000000.0;
  return tokens / std::max(seconds, 0.001);
}

namespace {

// The chat server for a request, started or reused, with the chat slot held
// and a hold on the server, so that no other reply replaces it mid-stream.
struct ChatServer {
  ActivityTracker::Guard slot;
  models::EngineManager::HeldEndpoint server;
};

Result<ChatServer> start_chat_server(LocalProvider& provider, const std::string& model,
                                     const CancellationToken& token) {
  const models::MemoryAssessment assessment = RZ_TRY(plan_chat_server(provider, model));
  const bool low_memory = assessment.profile == models::MemoryProfile::kLowMemory;
  if (low_memory) RZ_CHECK(make_room_for_chat(provider));
  ActivityTracker::Guard slot = RZ_TRY(provider.activity()->acquire_chat_slot(!low_memory));
  models::ServerOptions options = server_options_for(provider, models::ServerRole::kChat, model);
  options.context = assessment.launch_context;
  // A reply stopped while the model loads abandons the start: the server
  // begun for it is ended, and the next reply starts one afresh.
  models::EngineManager::HeldEndpoint server =
      RZ_TRY(provider.engine()->hold_engine(models::ServerRole::kChat, options, &token));
  return ChatServer{std::move(slot), std::move(server)};
}

// What one streamed answer has delivered so far: the head, the events, and
// the start of an error body.
class ChatResponse {
  static constexpr size_t kErrorBodyLimit = size_t{1} << 20;

 public:
  ChatResponse(const DeltaCallback& on_delta, const std::optional<std::string>& credential)
      : parser_(on_delta, credential) {}

  bool ok_status() const { return status_ >= 200 && status_ <= 299; }
  // Whether the person has seen any of the answer: a head alone, or events
  // without text, show nothing, so a request that broke there can be sent
  // again as though it had never been answered.
  bool delivered() const { return parser_.delta_count() != 0; }

  Status on_head(const platform::HttpResponseHead& head) {
    status_ = head.status;
    reason_ = head.reason;
    headers_at_ = std::chrono::steady_clock::now();
    return {};
  }

  Result<platform::StreamControl> on_data(std::string_view bytes) {
    if (!ok_status()) {
      // The body is kept up to a bound that a refusal, with the engine's
      // message and counts, stays far below; the message takes its start.
      if (error_body_.size() < kErrorBodyLimit) {
        error_body_.append(bytes.substr(0, kErrorBodyLimit - error_body_.size()));
      }
      return platform::StreamControl::kContinue;
    }
    if (Status fed = parser_.feed(bytes); !fed) {
      stream_error_ = fed.error();
      return fail(std::move(fed.error()));
    }
    // After [DONE] the rest of the body is not read.
    return parser_.done() ? platform::StreamControl::kStop : platform::StreamControl::kContinue;
  }

  // The summary of a stream that ended (or was stopped) with `finish_reason`.
  StreamSummary summary(std::optional<std::string> finish_reason) const {
    StreamSummary summary;
    summary.finish_reason = std::move(finish_reason);
    if (!ok_status()) return summary;
    summary.completion_tokens = parser_.completion_tokens();
    summary.tokens_per_sec = stream_tokens_per_second(parser_, std::chrono::steady_clock::now() - headers_at_);
    return summary;
  }

  // How the transfer's end reads: a parser failure, a stop, the engine gone
  // (its connection broke: the process ended or was stopped), or the error.
  // The engine runs on this computer, so a broken connection is never the
  // network's.
  Result<StreamSummary> after_failure(AppError error, const CancellationToken& token) {
    if (stream_error_) return fail(std::move(*stream_error_));
    if (error.is_coded(codes::kCancelled) && token.is_cancelled()) return summary(std::string("cancelled"));
    if (platform::is_connection_lost(error)) {
      return fail(
          coded_error(codes::kEngineStopped, "the model's engine stopped while answering; send again to restart it"));
    }
    return fail(std::move(error));
  }

  AppError status_error(const std::optional<std::string>& credential) const {
    const Json body = Json::parse(error_body_, nullptr, false);
    if (body.is_object() && body.contains("error")) {
      if (std::optional<AppError> refusal = context_refusal(body["error"])) return std::move(*refusal);
    }
    return coded_error(codes::kEngineError, engine_status_message(status_, reason_, error_body_, credential));
  }

  std::optional<std::string> finish_reason() const { return parser_.finish_reason(); }

 private:
  ChatEventParser parser_;
  std::chrono::steady_clock::time_point headers_at_;
  long status_ = 0;
  std::string reason_;
  std::string error_body_;
  std::optional<AppError> stream_error_;
};

}  // namespace

Result<StreamSummary> stream_chat_completion(LocalProvider& provider, const ChatRequest& request,
                                             const DeltaCallback& on_delta, const CancellationToken& token) {
  // A server that ends right after an answer (it refused the last prompt and
  // went) still looks alive for a moment, and the next request finds its
  // port closed, or is answered by a thread of the ending process with a head
  // and nothing more: a request that broke before its first delta starts the
  // server again, once.
  for (bool restarted = false;; restarted = true) {
    const ChatServer server = RZ_TRY(start_chat_server(provider, request.model, token));
    const models::LocalEndpoint& endpoint = server.server.endpoint;
    platform::HttpRequest http_request = models::local_request(endpoint, "/v1/chat/completions");
    const models::CredentialHeaderWipe wipe(http_request);
    http_request.headers.emplace_back("Content-Type", "application/json");
    http_request.body = dump_compact(chat_completion_body(request));

    ChatResponse response(on_delta, endpoint.credential);
    Result<platform::HttpResponseHead> sent = provider.http()->stream(
        http_request, &token, [&](const platform::HttpResponseHead& head) { return response.on_head(head); },
        [&](std::string_view bytes) { return response.on_data(bytes); });
    if (!sent) {
      // A broken connection to the engine: its process ends with it, and is
      // awaited until it is seen gone, so that sending again starts it anew.
      // A process can take a while to end after its port closed (it writes
      // out what it holds, and a busy computer schedules it late); the bound
      // only keeps a server that broke a connection and lives on from
      // holding the reply for long.
      if (platform::is_connection_lost(sent.error())) {
        (void)provider.engine()->await_server_exit(models::ServerRole::kChat, std::chrono::seconds(5));
        if (!restarted && !response.delivered() && !token.is_cancelled()) continue;
      }
      return response.after_failure(std::move(sent.error()), token);
    }
    if (!response.ok_status()) return fail(response.status_error(endpoint.credential));
    return response.summary(response.finish_reason());
  }
}

}  // namespace zedevared_uzo::providers
