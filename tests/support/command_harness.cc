/*
 * Sets up a profile, an application state and a dispatcher, then turns each call into a request
 * whose reply and events are captured and handed back. Both constructors go through open() and
 * differ in where the root comes from and whether the destructor deletes it. The dispatcher is
 * given a bare pointer to the state, so it is built after the state and torn down before it.
 */
#include "support/command_harness.h"

#include <cstdlib>
#include <stdexcept>

#include "app/setup.h"
#include "app/startup.h"
#include "rag/store.h"

namespace zedevared_uzo::app {

CommandHarness::CommandHarness(std::vector<CommandSpec> table,
                               const std::function<void(const std::filesystem::path&)>& prepare) {
  std::string pattern = (std::filesystem::temp_directory_path() / "rizuzavov-harness-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary profile");
  root_ = std::filesystem::canonical(pattern);
  open(std::move(table), prepare);
}

CommandHarness::CommandHarness(std::vector<CommandSpec> table, const std::filesystem::path& root)
    : root_(root), owns_root_(false) {
  open(std::move(table), {});
}

void CommandHarness::open(std::vector<CommandSpec> table,
                          const std::function<void(const std::filesystem::path&)>& prepare) {
  paths_ = profile::ProfilePaths::for_root(root_, profile::ProfileKind::kTest);
  shell::DirectoryOverrides overrides;
  if (auto ok = prepare_profile(paths_, overrides); !ok) throw std::runtime_error(ok.error());
  if (prepare) prepare(root_);
  auto opened = build_app_state(paths_, SetupEnvironment{.background_tasks = false});
  if (!opened) throw std::runtime_error(to_string(opened.error()));
  state_ = std::move(*opened);
  dispatcher_ = std::make_unique<Dispatcher>(std::move(table));
  dispatcher_->set_state(state_.get());
}

// Merges are waited for while the state and its folder still exist. The error code keeps a failed
// deletion from throwing out of the destructor.
CommandHarness::~CommandHarness() {
  dispatcher_.reset();
  rag::wait_for_search_index_merges();
  state_.reset();
  if (!owns_root_) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

CommandHarness::Result CommandHarness::call(const std::string& name, const std::string& args_text) {
  auto args = parse_json_strict(args_text);
  if (!args) {
    // The shell refuses a request it cannot read before it reaches a command.
    return {{Answered::Kind::kRefused, Json(to_string(args.error()))}, {}};
  }
  return call_json(name, *args);
}

CommandHarness::Result CommandHarness::call_json(const std::string& name, const Json& args,
                                                 std::chrono::milliseconds timeout) {
  // Shared with the request, so a command that answers or sends after the wait has timed out still
  // finds them alive.
  auto reply = std::make_shared<TestReply>();
  auto channel = std::make_shared<RecordingChannel>();
  IpcRequest request{name, args,
                     [channel, args](std::string_view key) -> std::shared_ptr<Channel> {
                       // With {"on": {"__channel__": 1}, "n": 2}, the key "on" yields the
                       // recording channel, while "n" or an absent key yields null.
                       const auto it = args.find(key);
                       return it != args.end() && it->is_object() && it->contains("__channel__") ? channel : nullptr;
                     },
                     reply};
  dispatcher_->invoke(std::move(request));
  Answered answer = reply->wait(timeout);
  return {std::move(answer), channel->events()};
}

}  // namespace zedevared_uzo::app
