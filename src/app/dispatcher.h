#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace zedevared_uzo::state {
struct AppState;
}

namespace zedevared_uzo::app {

// A channel the page created for one call; events go out in order.
// Sending is fire-and-forget: a failed send is ignored. Thread-safe.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const Json& event) = 0;
};

// Sends each event to `channel`; empty without a channel.
std::function<void(const Json&)> channel_sink(std::shared_ptr<Channel> channel);

// The one-shot answer of a call. Thread-safe; only the first answer counts.
class Reply {
 public:
  virtual ~Reply() = default;
  // The command's result.
  virtual void ok(Json value) = 0;
  // The command failed: the error record {code, message}.
  virtual void error(Json record) = 0;
  // Refused before the command ran (unknown name, missing state, bad
  // arguments): the shell's plain text, which the page receives as a string.
  virtual void refuse(std::string text) = 0;
};

// One IPC request as the shell hands it over.
struct IpcRequest {
  std::string name;
  Json args = Json::object();
  // The channel passed under an argument name ({"__channel__": id}); none
  // when the member is absent or not a channel reference.
  std::function<std::shared_ptr<Channel>(std::string_view key)> channel_for;
  std::shared_ptr<Reply> reply;
  // The request's place in the order the shell handed requests over, from 1;
  // stamped by Dispatcher::invoke. A stop compares it with the place of the
  // request that started a turn.
  uint64_t sequence = 0;
};

// A failure before the command runs; answered as the plain text.
struct Refusal {
  std::string text;
};

// What a command answers: its value, its error record, or a refusal.
class CommandOutcome : public std::expected<Json, std::variant<AppError, Refusal>> {
  using Base = std::expected<Json, std::variant<AppError, Refusal>>;

 public:
  using Base::Base;
  CommandOutcome() = default;
  CommandOutcome(AppError error) : Base(std::unexpect, std::move(error)) {}
  CommandOutcome(Refusal refusal) : Base(std::unexpect, std::move(refusal)) {}
  CommandOutcome(Result<Json> result)
      : Base(result ? Base(std::move(*result)) : Base(std::unexpect, std::move(result.error()))) {}
};

// A parsed argument struct, or the refusal text of the first bad argument.
template <class T>
using Parsed = std::expected<T, Refusal>;

// Reads a command's arguments with the exact refusal texts.
class ArgReader {
 public:
  ArgReader(std::string_view command, const IpcRequest& request) : command_(command), request_(request) {}

  std::expected<std::string, Refusal> string(std::string_view key) const;
  std::expected<std::optional<std::string>, Refusal> optional_string(std::string_view key) const;
  std::expected<bool, Refusal> boolean(std::string_view key) const;
  std::expected<std::vector<std::string>, Refusal> strings(std::string_view key) const;
  // A file-system path, or a list of them: strings that hold no NUL
  // character. The system's calls would end the path at the NUL and act on
  // another file than the one named.
  std::expected<std::string, Refusal> path(std::string_view key) const;
  std::expected<std::vector<std::string>, Refusal> paths(std::string_view key) const;
  // The raw member, for record arguments read by their own reader.
  std::expected<const Json*, Refusal> value(std::string_view key) const;
  std::expected<std::shared_ptr<Channel>, Refusal> channel(std::string_view key) const;
  // The request's place in the order of requests (IpcRequest::sequence).
  uint64_t sequence() const { return request_.sequence; }

  // "invalid args `key` for command `cmd`: <reason>"
  Refusal invalid(std::string_view key, std::string_view reason) const;

 private:
  std::string_view command_;
  const IpcRequest& request_;
};

enum class RunMode {
  kAtOnce,  // in order on the serial IPC worker
  kStop,    // stops and cancels: in order on a serial worker of their own,
            // so they never wait behind another command
  kLong,    // the long privacy commands (backup, restore, deletion): in order
            // on a serial worker of their own, so nothing waits behind them
  kTask,    // on a worker thread of its own
};

// What a command body sees.
struct Invocation {
  std::string_view name;
  const IpcRequest& request;
  state::AppState* state;  // null while setup has not placed it
  ArgReader args;

  // The application state, or the shell's state refusal.
  std::expected<state::AppState*, Refusal> require_state() const;
};

using CommandBody = std::function<CommandOutcome(const Invocation&)>;

struct CommandSpec {
  std::string_view name;
  RunMode mode;
  CommandBody body;
};

// Propagates a Refusal from an ArgReader call inside a parse function.
#define RZ_ARG(expr)                                                                \
  ({                                                                                \
    auto rz_arg_result_ = (expr);                                                   \
    if (!rz_arg_result_) return std::unexpected(std::move(rz_arg_result_.error())); \
    std::move(*rz_arg_result_);                                                     \
  })

// The one place a command reaches the application state: the state refusal
// comes before any argument is read.
template <class Work>
CommandOutcome with_state(const Invocation& inv, Work&& work) {
  auto st = inv.require_state();
  if (!st) return st.error();
  return std::forward<Work>(work)(**st);
}

// Joins a parse function and a work function into a command body:
//   command(parse_rename_conversation, rename_conversation)
// The work function takes (AppState&, const Args&) and answers Result<Json>
// or a CommandOutcome.
template <class Args, class Work>
CommandBody command(Parsed<Args> (*parse)(const ArgReader&), Work work) {
  return [parse, work](const Invocation& inv) -> CommandOutcome {
    return with_state(inv, [&](state::AppState& st) -> CommandOutcome {
      auto args = parse(inv.args);
      if (!args) return std::move(args.error());
      return work(st, *args);
    });
  };
}

// A command without arguments: work(AppState&).
template <class Work>
CommandBody command(Work work) {
  return [work](const Invocation& inv) -> CommandOutcome {
    return with_state(inv, [&](state::AppState& st) -> CommandOutcome { return work(st); });
  };
}

// A command that needs neither arguments nor the application state.
template <class Work>
CommandBody stateless(Work work) {
  return [work](const Invocation&) -> CommandOutcome { return work(); };
}

// Starts `work` on a detached thread of its own; false (and `work` is never
// run) when no thread could be made.
using ThreadStarter = std::function<bool(std::function<void()> work)>;
bool start_detached_thread(std::function<void()> work);

// Finds commands by exact name and runs them: commands that run at once in
// order on one serial worker, stops and cancels on a second one, the long
// privacy commands on a third, spawned ones on a thread each. The table is
// fixed at construction. Thread-safe.
class Dispatcher {
 public:
  explicit Dispatcher(std::vector<CommandSpec> table, ThreadStarter start_thread = start_detached_thread);
  ~Dispatcher();

  // Places the application state; requests wait for it. Set once.
  void set_state(state::AppState* state);

  // Hands one request over and returns at once: it only queues the request
  // (or starts its thread). Returns false (after refusing it with "Command
  // <name> not found") when the name is no command. Never runs a command body
  // on the calling thread. A request that cannot be handed to a thread is
  // answered with an error at once.
  bool invoke(IpcRequest request);

  // Waits until every queued and running command has answered (tests, exit).
  void drain();

  const CommandSpec* find(std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends a command's outcome through the request's reply.
void answer(const IpcRequest& request, CommandOutcome outcome);

}  // namespace zedevared_uzo::app
