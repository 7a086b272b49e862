#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"
#include "profile/profile.h"
#include "support/test_reply.h"

namespace zedevared_uzo::app {

// Calls commands as the page would — a name, the argument text and a channel
// — against a fresh test profile in a temporary folder (removed afterwards).
// For tests of every command family.
class CommandHarness {
 public:
  // Builds the profile and the state; `prepare` may put files into the
  // profile root before the database is opened.
  explicit CommandHarness(std::vector<CommandSpec> table,
                          const std::function<void(const std::filesystem::path&)>& prepare = {});
  // The same on the test profile at `root` (made when missing), which is left
  // in place afterwards: for a child process whose profile outlives it.
  CommandHarness(std::vector<CommandSpec> table, const std::filesystem::path& root);
  ~CommandHarness();

  struct Result {
    Answered answer;
    std::vector<Json> events;
  };

  // Parses `args_text` strictly (a repeated key is refused as the shell
  // would), dispatches and waits for the answer.
  Result call(const std::string& name, const std::string& args_text = "{}");
  // The same with arguments built in code; a call that may run long (a large
  // file under the sanitizers) can wait longer than the usual 30 s.
  Result call_json(const std::string& name, const Json& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

  state::AppState& state() { return *state_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  const profile::ProfilePaths& paths() const { return paths_; }

 private:
  void open(std::vector<CommandSpec> table, const std::function<void(const std::filesystem::path&)>& prepare);

  std::filesystem::path root_;
  bool owns_root_ = true;
  profile::ProfilePaths paths_;
  std::unique_ptr<state::AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// A channel that drops its events, for parsing arguments that name one.
class NullChannel final : public Channel {
 public:
  void send(const Json&) override {}
};

// The refusal text of a command's parser for `args`, or "" when it accepted
// them.
template <class Args>
std::string refusal_of(Parsed<Args> (*parse)(const ArgReader&), std::string_view command, const Json& args) {
  const IpcRequest request{std::string(command), args,
                           [](std::string_view) -> std::shared_ptr<Channel> { return std::make_shared<NullChannel>(); },
                           nullptr};
  const auto parsed = parse(ArgReader(command, request));
  return parsed ? "" : parsed.error().text;
}

}  // namespace zedevared_uzo::app
