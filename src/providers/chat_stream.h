#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "models/engine_types.h"
#include "providers/provider.h"

namespace zedevared_uzo::providers {

class LocalProvider;

// The longest line the event parser keeps waiting for a line feed.
inline constexpr size_t kMaxStreamLine = size_t{16} << 20;

// The body of a streamed chat completion request: the keys in ascending order
// (max_tokens, messages, model, stream, stream_options, temperature, top_p);
// a temperature or top_p that is not finite is sent as null.
Json chat_completion_body(const ChatRequest& request);

// Reads the server-sent events of a chat completion as they arrive, in
// chunks split anywhere (a line or a UTF-8 character may be cut in two).
// Only complete lines are handled; "data:" lines carry JSON objects whose
// reasoning and content deltas go to the callback in order.
class ChatEventParser {
 public:
  // `credential` is the server's, removed from error texts.
  ChatEventParser(const DeltaCallback& on_delta, std::optional<std::string> credential)
      : on_delta_(on_delta), credential_(std::move(credential)) {}

  // Handles the chunk's complete lines. Fails with engine_error when an
  // event carries "error" (its value as compact JSON, sanitised like every
  // server text; a context refusal as context_refusal reads it) or when a line grows past kMaxStreamLine without a line
  // feed.
  Status feed(std::string_view chunk);

  // True once "data: [DONE]" arrived; later chunks are ignored.
  bool done() const { return done_; }

  const std::optional<std::string>& finish_reason() const { return finish_reason_; }
  const std::optional<double>& predicted_per_second() const { return predicted_per_second_; }
  const std::optional<uint64_t>& completion_tokens() const { return completion_tokens_; }
  uint64_t delta_count() const { return delta_count_; }

 private:
  Status handle_line(std::string_view raw);

  const DeltaCallback& on_delta_;
  models::Credential credential_;  // zeroed when the parser goes
  std::string buffer_;
  bool done_ = false;
  std::optional<std::string> finish_reason_;
  std::optional<double> predicted_per_second_;
  std::optional<uint64_t> completion_tokens_;
  uint64_t delta_count_ = 0;
};

// "<status> <reason phrase>: <body>" of a failed request, sanitised.
std::string engine_status_message(long status, std::string_view reason, std::string_view body,
                                  const std::optional<std::string>& credential);

// The engine's refusal of a prompt longer than its context, the "error" of
// its answer ({"type":"exceed_context_size_error","n_prompt_tokens":N,
// "n_ctx":M}): message_too_long, saying in words what the usable counts tell,
// with the counts as data on the error (AppError::context_refusal). None for
// any other error.
std::optional<AppError> context_refusal(const Json& error);

// The generation speed of an ended stream: the engine's last
// predicted_per_second when it sent one; else, when deltas arrived, the
// completion tokens (or the delta count) over the seconds since the response
// headers (at least 0.001 s); else none.
std::optional<double> stream_tokens_per_second(const ChatEventParser& parser, std::chrono::nanoseconds elapsed);

// The local provider's chat_stream: plans the chat server, makes room on a
// low-memory computer, takes a chat slot, makes sure the server runs, posts
// the request and streams the answer. A cancelled token ends the stream early
// with success and the finish reason "cancelled"; the steps before the
// request run to completion.
Result<StreamSummary> stream_chat_completion(LocalProvider& provider, const ChatRequest& request,
                                             const DeltaCallback& on_delta, const CancellationToken& token);

}  // namespace zedevared_uzo::providers
