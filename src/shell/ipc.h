#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zedevared_uzo::shell {

// Where a call's answers and its channels' events go: the window's page (the
// GTK shell) or a recorder in tests. Every method is thread-safe and only
// queues the work; the implementation delivers in the order of the calls.
class PageLink {
 public:
  virtual ~PageLink() = default;
  // One channel event, as JSON text. Dropped when `generation` is not the
  // page's current one (the page was reloaded since the call).
  virtual void deliver(uint64_t generation, uint64_t channel, uint64_t index, std::string json_text) = 0;
  // The channel has sent `count` events and is done.
  virtual void end_channel(uint64_t generation, uint64_t channel, uint64_t count) = 0;
  // Settles the page's pending call `call` with an envelope text, after
  // everything queued before it. Dropped when `generation` is not the page's
  // current one: a reloaded page has no pending calls.
  virtual void answer(uint64_t generation, uint64_t call, std::string envelope) = 0;
};

namespace detail {
struct ChannelState;
struct ReplyState;
}  // namespace detail

// A channel the page made for one call; it travels inside the arguments as
// {"__channel__": id}. Copies share one counter. Thread-safe.
class Channel {
 public:
  uint64_t id() const;
  // Queues one event for the page. Events reach the channel's handler in the
  // order of send() calls, and all of them before the call's answer. The
  // payload is never logged.
  void send(const Json& event) const;
  // How many events were sent so far.
  uint64_t sent() const;

 private:
  friend class IpcCall;
  friend struct detail::ReplyState;
  explicit Channel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

// The one-shot answer of a call; callable from any thread. The first answer
// wins and later ones are ignored. Before the answer goes out, every channel
// taken from the call is ended after its last event, so the page sees all
// events before the promise settles. A call dropped without an answer is
// refused with "Command <name> ended without an answer".
class Reply {
 public:
  // Resolves the page's promise with `value`.
  void ok(const Json& value) const;
  // Rejects it with an error record {code, message}.
  void error(const Json& record) const;
  // Rejects it with a plain text (refusals before a command runs: not found,
  // arguments, state, ACL).
  void refuse(std::string_view text) const;
  // True once an answer was sent.
  bool answered() const;

 private:
  friend class IpcCall;
  explicit Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ReplyState> state_;
};

// One request of the page, as the command handler sees it. Movable, so a
// spawned command can take it to a thread of its own.
class IpcCall {
 public:
  // `call_id` names the page's pending promise (the bridge numbers its
  // calls); `generation` is the page's load count when the request arrived.
  IpcCall(std::string command, Json args, std::shared_ptr<PageLink> link, uint64_t call_id, uint64_t generation);

  const std::string& command() const { return command_; }
  // The arguments object, read strictly from the page's text.
  const Json& args() const { return args_; }
  // The window that sent the request; there is only "main".
  std::string_view window_label() const;
  // The channel passed under `key` ({"__channel__": id}), or none when the
  // member is absent or not a channel reference.
  std::optional<Channel> channel(std::string_view key) const;
  // The one-shot answer.
  const Reply& reply() const { return reply_; }

 private:
  std::string command_;
  Json args_;
  uint64_t generation_;
  std::shared_ptr<detail::ReplyState> state_;
  Reply reply_;
};

// True when `value` is a channel reference {"__channel__": <unsigned>}.
std::optional<uint64_t> channel_reference(const Json& value);

}  // namespace zedevared_uzo::shell
