#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

namespace zedevared_uzo {

using Json = nlohmann::ordered_json;

// What an engine counted of a prompt it refused as longer than its context.
// A count it left out, or gave as zero, negative or beyond 64 bits, is none.
struct ContextCounts {
  std::optional<uint64_t> prompt_tokens;
  std::optional<uint64_t> context;
};

// The sizes our own check gives of a message too long for the context: the
// message's length and the room beside the rest of the prompt, in characters.
struct MessageSize {
  uint64_t length = 0;
  uint64_t room = 0;
};

// What an engine answered to a request it refused: the HTTP status and the
// `type` of the error object in its body (empty when the body gave none).
struct EngineReply {
  long status = 0;
  std::string type;
};

// The one error type of the native side. Five variants wrap a library's
// error (database, HTTP, file, JSON, shell); Coded carries a code of our own
// and Msg a plain text. Each variant's display text and record code are fixed:
//   Db    "database: <text>"  code "db"
//   Http  "http: <text>"      code "http"
//   Io    "io: <text>"        code "io"
//   Json  "json: <text>"      code "error"
//   Shell "shell: <text>"     code "error"
//   Coded "<code>: <message>" code <code>
//   Msg   "<message>"         code "error"
class AppError {
 public:
  struct Db {
    int code = 0;  // the database library's (extended) result code
    std::string message;
  };
  struct Http {
    int code = 0;  // the transfer library's code, 0 when the failure is ours
    std::string message;
  };
  struct Io {
    int error_number = 0;  // errno, 0 when unknown
    std::string message;
  };
  struct JsonError {
    std::string message;
  };
  struct Shell {
    std::string message;
  };
  struct Coded {
    const char* code;  // a compile-time constant in snake_case
    std::string message;
  };
  struct Msg {
    std::string message;
  };
  using Variant = std::variant<Db, Http, Io, JsonError, Shell, Coded, Msg>;

  // Implicit from any variant, so `return AppError::Db{...}` works.
  template <class T>
  requires std::is_constructible_v<Variant, T&&> AppError(T&& v)
      : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  static AppError db(int code, std::string message) { return Db{code, std::move(message)}; }
  static AppError http(int code, std::string message) { return Http{code, std::move(message)}; }
  // An I/O failure: "<context>: <strerror(errno)>".
  static AppError io(std::string_view context, int error_number);
  static AppError io_message(std::string message) { return Io{0, std::move(message)}; }
  static AppError json(std::string message) { return JsonError{std::move(message)}; }
  static AppError shell(std::string message) { return Shell{std::move(message)}; }

  const Variant& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  bool is_coded(std::string_view code) const;

  // An engine's refusal of a prompt longer than its context carries the
  // engine's counts as data beside its text, for a second, smaller prompt.
  AppError with_context_refusal(ContextCounts counts) && {
    context_refusal_ = counts;
    return std::move(*this);
  }
  // The counts of such a refusal; none for every other error.
  const std::optional<ContextCounts>& context_refusal() const { return context_refusal_; }

  // Our own refusal of a message too long carries its sizes as data beside
  // its text, for the window to show.
  AppError with_message_size(MessageSize size) && {
    message_size_ = size;
    return std::move(*this);
  }
  // Those sizes; none for every other error.
  const std::optional<MessageSize>& message_size() const { return message_size_; }

  // An engine's error answer carries what the engine said as data beside
  // its display text, for the caller to decide on.
  AppError with_engine_reply(EngineReply reply) && {
    engine_reply_ = std::move(reply);
    return std::move(*this);
  }
  // That answer; none for every other error.
  const std::optional<EngineReply>& engine_reply() const { return engine_reply_; }

 private:
  Variant value_;
  std::optional<ContextCounts> context_refusal_;
  std::optional<MessageSize> message_size_;
  std::optional<EngineReply> engine_reply_;
};

// A Coded error; the code must be a static text.
AppError coded_error(const char* code, std::string_view message);
// A Msg error.
AppError message_error(std::string_view message);

// The record's code: "db", "http", "io", the Coded code, or "error".
std::string_view error_kind_name(const AppError& error);
// The display text (logs, record message).
std::string to_string(const AppError& error);
// {"code": ..., "message": ...}, in that key order.
Json serialize_app_error(const AppError& error);

}  // namespace zedevared_uzo
