/*
 * Turns one page request into numbered channel events and a single answer, all queued on the
 * PageLink. An IpcCall and its Reply copies share one ReplyState, which keeps a ChannelState per
 * channel id; Channel copies share that ChannelState and its counter. Settling ends the channels
 * first and then queues the envelope. A call still open when its last owner goes is refused by the
 * destructor of ReplyState.
 */
#include "shell/ipc.h"

#include <fmt/format.h>

#include <map>

#include "core/log.h"
#include "shell/bridge.h"

namespace zedevared_uzo::shell {

namespace detail {

struct ChannelState {
  std::shared_ptr<PageLink> link;
  uint64_t generation = 0;
  uint64_t id = 0;
  std::mutex mutex;  // keeps numbering and queueing in one order
  uint64_t next_index = 0;
};

struct ReplyState {
  std::shared_ptr<PageLink> link;
  uint64_t call_id = 0;
  uint64_t generation = 0;
  std::string command;
  std::atomic<bool> answered{false};
  std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<ChannelState>> channels;

  // Runs when the last IpcCall or Reply on this state is gone. A Channel holds only its
  // ChannelState, so one kept by a thread does not delay the refusal.
  ~ReplyState() {
    if (!answered.load()) settle(error_envelope(fmt::format("Command {} ended without an answer", command)));
  }

  void settle(std::string envelope) {
    // The exchange lets one caller through even when two threads answer at once.
    if (answered.exchange(true)) {
      log::get("zedevared_uzo::shell")->debug("a second answer to `{}` was ignored", command);
      return;
    }
    // Copied so that no link call runs under the reply's mutex.
    std::map<uint64_t, std::shared_ptr<ChannelState>> taken;
    {
      std::lock_guard lock(mutex);
      taken = channels;
    }
    for (auto& [id, channel] : taken) {
      // Under the channel's mutex no send can sit between taking an index and queueing it. After
      // events 0 and 1 the count is 2.
      std::lock_guard lock(channel->mutex);
      link->end_channel(channel->generation, id, channel->next_index);
    }
    link->answer(generation, call_id, std::move(envelope));
  }
};

}  // namespace detail

uint64_t Channel::id() const { return state_->id; }

void Channel::send(const Json& event) const {
  // Serialised before the lock, so a large event does not hold up other senders.
  std::string text = dump_compact(event);
  std::lock_guard lock(state_->mutex);
  state_->link->deliver(state_->generation, state_->id, state_->next_index++, std::move(text));
}

uint64_t Channel::sent() const {
  std::lock_guard lock(state_->mutex);
  return state_->next_index;
}

void Reply::ok(const Json& value) const { state_->settle(ok_envelope(value)); }
void Reply::error(const Json& record) const { state_->settle(error_envelope(record)); }
void Reply::refuse(std::string_view text) const { state_->settle(error_envelope(Json(std::string(text)))); }
bool Reply::answered() const { return state_->answered.load(); }

std::optional<uint64_t> channel_reference(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("__channel__");
  // A negative number, a fraction or a string such as "3" is not a reference.
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

IpcCall::IpcCall(std::string command, Json args, std::shared_ptr<PageLink> link, uint64_t call_id, uint64_t generation)
    : command_(std::move(command)),
      args_(std::move(args)),
      generation_(generation),
      state_(std::make_shared<detail::ReplyState>()),
      reply_(state_) {
  // Filled in before the scan below, because channel() copies the link from here into each new
  // ChannelState.
  state_->link = std::move(link);
  state_->call_id = call_id;
  state_->generation = generation;
  state_->command = command_;
  // Every channel the page passed is ended with the answer, also one that
  // no command took: the page frees a channel only when it is ended.
  if (args_.is_object()) {
    for (const auto& [key, member] : args_.items()) {
      if (channel_reference(member)) (void)channel(key);
    }
  }
}

std::string_view IpcCall::window_label() const { return kMainWindowLabel; }

std::optional<Channel> IpcCall::channel(std::string_view key) const {
  if (!args_.is_object()) return std::nullopt;
  auto member = args_.find(key);
  if (member == args_.end()) return std::nullopt;
  auto id = channel_reference(*member);
  if (!id) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  // Keyed by id, not by argument name: two members that both name channel 4 share one counter and
  // get one end.
  auto& slot = state_->channels[*id];
  if (!slot) {
    slot = std::make_shared<detail::ChannelState>();
    slot->link = state_->link;
    slot->generation = generation_;
    slot->id = *id;
  }
  return Channel(slot);
}

}  // namespace zedevared_uzo::shell
