/*
 * Turns a named request with JSON arguments into a command run and an answer. invoke() finds the
 * command, counts the request and hands a job to a serial worker or a new thread; the job waits
 * for set_state(), runs the command body and passes its outcome to the reply. Bodies read their
 * arguments through ArgReader, which reports bad input as a Refusal. The request count, state
 * pointer and stopping flag share one mutex and condition; because the count rises before the
 * handover and falls after the answer, drain() and the destructor can wait for queued and running
 * work alike.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/serial_worker.h"

namespace zedevared_uzo::app {

Refusal ArgReader::invalid(std::string_view key, std::string_view reason) const {
  return Refusal{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

// A null channel gives an empty function, which throws if called, so callers test it first.
// Otherwise the function shares ownership and keeps the channel alive as long as any copy exists.
std::function<void(const Json&)> channel_sink(std::shared_ptr<Channel> channel) {
  if (!channel) return {};
  return [channel = std::move(channel)](const Json& event) { channel->send(event); };
}

// The pointer leads into the request's own arguments and is valid only while they are. A key
// holding null counts as present; arguments that are not an object are reported as a missing key.
std::expected<const Json*, Refusal> ArgReader::value(std::string_view key) const {
  const Json& args = request_.args;
  if (args.is_object()) {
    const auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
}

std::expected<std::string, Refusal> ArgReader::string(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) {
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", describe_json_value(**v))));
  }
  return (*v)->get<std::string>();
}

// A missing key and an explicit null both give an empty optional, and the refusal built by value()
// is dropped. A value of another type, such as 5, is still refused.
std::expected<std::optional<std::string>, Refusal> ArgReader::optional_string(std::string_view key) const {
  auto v = value(key);
  if (!v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) {
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", describe_json_value(**v))));
  }
  return std::optional<std::string>((*v)->get<std::string>());
}

std::expected<bool, Refusal> ArgReader::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) {
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a boolean", describe_json_value(**v))));
  }
  return (*v)->get<bool>();
}

// One item that is not a string refuses the whole list; an empty array gives an empty vector.
std::expected<std::vector<std::string>, Refusal> ArgReader::strings(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) {
    return std::unexpected(
        invalid(key, fmt::format("invalid type: {}, expected a sequence", describe_json_value(**v))));
  }
  std::vector<std::string> out;
  for (const Json& item : **v) {
    if (!item.is_string()) {
      return std::unexpected(
          invalid(key, fmt::format("invalid type: {}, expected a string", describe_json_value(item))));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

namespace {

constexpr std::string_view kNulInPath = "invalid value: a path holding a NUL character, expected a path";

}  // namespace

std::expected<std::string, Refusal> ArgReader::path(std::string_view key) const {
  auto text = string(key);
  // C file functions stop at the first NUL, so "a\0b" would name the file "a". A refusal from
  // string() passes through unchanged.
  if (text && text->find('\0') != std::string::npos) return std::unexpected(invalid(key, kNulInPath));
  return text;
}

std::expected<std::vector<std::string>, Refusal> ArgReader::paths(std::string_view key) const {
  auto list = strings(key);
  if (!list) return list;
  for (const std::string& item : *list) {
    if (item.find('\0') != std::string::npos) return std::unexpected(invalid(key, kNulInPath));
  }
  return list;
}

// The lookup goes by key alone; the argument's value must be present but is used only to describe
// it in the refusal. A request without channel_for is refused the same way.
std::expected<std::shared_ptr<Channel>, Refusal> ArgReader::channel(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  std::shared_ptr<Channel> channel = request_.channel_for ? request_.channel_for(key) : nullptr;
  if (!channel) {
    return std::unexpected(invalid(
        key,
        fmt::format("invalid type: {}, expected a string containing a channel reference", describe_json_value(**v))));
  }
  return channel;
}

std::expected<state::AppState*, Refusal> Invocation::require_state() const {
  // The state is null here when the dispatcher began stopping before one was placed.
  if (state != nullptr) return state;
  return std::unexpected(Refusal{fmt::format(
      "state not managed for field `state` on command `{}`. You must call `place_state()` before using this command",
      name)});
}

// Without a reply the outcome is dropped. A Refusal goes out as its plain text, while an AppError
// is serialized first.
void answer(const IpcRequest& request, CommandOutcome outcome) {
  if (!request.reply) return;
  if (outcome) {
    request.reply->ok(std::move(*outcome));
    return;
  }
  if (auto* refusal = std::get_if<Refusal>(&outcome.error())) {
    request.reply->refuse(std::move(refusal->text));
  } else {
    request.reply->error(serialize_app_error(std::get<AppError>(outcome.error())));
  }
}

// Turns a failed thread start into false, so that invoke() can still answer the request. Nothing
// joins the thread; the running count is what lets drain() wait for it.
bool start_detached_thread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

struct Dispatcher::Impl {
  // The transparent comparison lets find() search by string_view without building a string.
  std::map<std::string, CommandSpec, std::less<>> table;
  ThreadStarter start_thread;

  // Not a work loop: the condition serves the state gate and drain().
  std::mutex mutex;
  std::condition_variable cv;
  state::AppState* state = nullptr;
  bool stopping = false;
  size_t running = 0;  // queued or running requests, serial and spawned alike
  std::atomic<uint64_t> next_sequence{1};
  // Three queues, so that a stop command need not wait behind ordinary or long commands, nor
  // ordinary ones behind long ones. Within one queue a waiting job holds up those after it.
  SerialWorker serial{"ipc-serial"};
  SerialWorker stops{"ipc-stop"};
  SerialWorker long_running{"ipc-long"};

  // The serial worker of a mode; none for a spawned command.
  SerialWorker* worker_for(RunMode mode) {
    switch (mode) {
      case RunMode::kAtOnce:
        return &serial;
      case RunMode::kStop:
        return &stops;
      case RunMode::kLong:
        return &long_running;
      case RunMode::kTask:
        break;
    }
    return nullptr;
  }

  // Blocks until the state is placed (or the dispatcher stops).
  state::AppState* wait_for_state() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return state != nullptr || stopping; });
    // Null only if stopping was set with no state placed; a placed state is returned even during
    // shutdown.
    return state;
  }

  // Expects started() to have been called for this request, and calls finished() last, after the
  // answer. The body may get a null state and should go through require_state().
  void run(const CommandSpec& spec, const IpcRequest& request) {
    state::AppState* st = wait_for_state();
    CommandOutcome outcome;
    try {
      Invocation inv{spec.name, request, st, ArgReader(spec.name, request)};
      outcome = spec.body(inv);
    } catch (const std::exception& e) {
      outcome = message_error(e.what());
    }
    answer_caught(request, std::move(outcome));
    finished();
  }

  // An answer that throws (a value the reply cannot encode) is answered with
  // the exception's text, as a command that throws is.
  static void answer_caught(const IpcRequest& request, CommandOutcome outcome) {
    try {
      answer(request, std::move(outcome));
      return;
    } catch (const std::exception& e) {
      try {
        answer(request, message_error(e.what()));
      } catch (const std::exception& again) {
        // Both attempts failed, so the request is only logged; returning normally still lets run()
        // lower the count, without which drain() would wait forever.
        log::get("zedevared_uzo::app")->error("request {} could not be answered: {}", request.name, again.what());
      }
    }
  }

  // Must come before the handover: a quick job could otherwise call finished() first and wrap the
  // unsigned count below zero, or drain() could miss a queued request.
  void started() {
    std::lock_guard lock(mutex);
    ++running;
  }

  // Notifies under the lock: once drain() sees zero the dispatcher may be
  // freed, so a spawned thread must not touch it after unlocking.
  void finished() {
    std::lock_guard lock(mutex);
    --running;
    cv.notify_all();
  }

  // A request that could not be handed to a thread: answered here.
  void not_started(const IpcRequest& request, std::string_view why) {
    answer_caught(request, message_error(fmt::format("command {} could not start: {}", request.name, why)));
    finished();
  }
};

Dispatcher::Dispatcher(std::vector<CommandSpec> table, ThreadStarter start_thread) : impl_(std::make_unique<Impl>()) {
  // The table owns its copy of each name. If two specs share a name, emplace keeps the first.
  for (auto& spec : table) impl_->table.emplace(std::string(spec.name), std::move(spec));
  impl_->start_thread = std::move(start_thread);
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;  // held requests now run without a state and are refused
  }
  impl_->cv.notify_all();
  // Draining comes before the workers stop, so jobs already queued still run and get their
  // answers.
  drain();
  impl_->serial.stop();
  impl_->stops.stop();
  impl_->long_running.stop();
}

void Dispatcher::set_state(state::AppState* state) {
  {
    std::lock_guard lock(impl_->mutex);
    // The first state placed stays; later calls change nothing, and a null leaves the gate closed.
    if (impl_->state == nullptr) impl_->state = state;
  }
  impl_->cv.notify_all();
}

// The pointer stays valid for the dispatcher's lifetime, as the table is not changed after
// construction; jobs rely on this.
const CommandSpec* Dispatcher::find(std::string_view name) const {
  const auto it = impl_->table.find(name);
  return it == impl_->table.end() ? nullptr : &it->second;
}

// False means only that the name is unknown. A request that could not be started still returns
// true, since its failure is told through the reply.
bool Dispatcher::invoke(IpcRequest request) {
  const CommandSpec* spec = find(request.name);
  if (spec == nullptr) {
    if (request.reply) request.reply->refuse(fmt::format("Command {} not found", request.name));
    return false;
  }
  impl_->started();
  request.sequence = impl_->next_sequence.fetch_add(1);
  // The request is shared so that it is still at hand when a job is refused.
  auto held = std::make_shared<IpcRequest>(std::move(request));
  // The job holds impl as a bare pointer; the destructor's drain() keeps it alive until the job
  // has called finished().
  auto job = [impl = impl_.get(), spec, held] { impl->run(*spec, *held); };
  if (SerialWorker* worker = impl_->worker_for(spec->mode)) {
    if (!worker->submit(job)) impl_->not_started(*held, "the dispatcher has stopped");
  } else if (!impl_->start_thread(job)) {
    impl_->not_started(*held, "no thread could be made");
  }
  return true;
}

// Must not be called from inside a command: that command is itself counted, so the wait would
// never end.
void Dispatcher::drain() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [&] { return impl_->running == 0; });
}

}  // namespace zedevared_uzo::app
