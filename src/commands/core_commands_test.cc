/*
 * Drives the core commands by name through a CommandHarness built on the real command table, so
 * argument parsing and refusals are exercised along with the handlers. Each test makes its own
 * harness, and one registers tasks directly in its state to give the stop and cancel commands
 * something to find. Answers are checked by kind, by value or by both.
 */
#include "commands/core_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/state.h"
#include "commands/command_table.h"
#include "support/command_harness.h"
#include "support/test_profile.h"

namespace zedevared_uzo::commands {
namespace {

using app::Answered;
using app::CommandHarness;

TEST(CoreCommandsTest, HardwareInfoIgnoresExtraArguments) {
  CommandHarness h(command_table());
  const auto r = h.call("get_hardware_info", R"({"anything": [1, 2]})");
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk);
  // An exact count that includes gpuArchiveTrusted, so a field added to or dropped from the
  // hardware record must change this number too.
  EXPECT_EQ(r.answer.value.size(), 16u);
  EXPECT_EQ(r.answer.value["os"], "linux");
  // The shipped digests are empty: no graphics build can be installed.
  EXPECT_EQ(r.answer.value["gpuArchiveTrusted"], false);
}

TEST(CoreCommandsTest, StopAndCancelByKey) {
  CommandHarness h(command_table());
  // No reply of c1 is running yet, so the answer is false. The registration that follows must
  // still yield a handle.
  EXPECT_EQ(h.call("stop_generation", R"({"conversationId":"c1"})").answer.value, false);
  auto handle = h.state().generations.register_task("c1");
  ASSERT_TRUE(handle);
  EXPECT_EQ(h.call("stop_generation", R"({"conversationId":"c1"})").answer.value, true);
  EXPECT_TRUE(handle->token().is_cancelled());

  auto download = h.state().downloads.register_task("m@Q4_K_M");
  EXPECT_EQ(h.call("cancel_download", R"({"key":"m@Q4_K_M"})").answer.value, true);
  // Cancelling does not take the download off the register, so a second cancel of the same key
  // finds it again.
  EXPECT_EQ(h.call("cancel_download", R"({"key":"m@Q4_K_M"})").answer.value, true);
  // Keys match by exact case: q4_k_m is not Q4_K_M.
  EXPECT_EQ(h.call("cancel_download", R"({"key":"m@q4_k_m"})").answer.value, false);
}

TEST(CoreCommandsTest, RefusalsBeforeTheCommandRuns) {
  CommandHarness h(command_table());
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  };
  // The name lookup is case-sensitive, hence the capital G. In the last case both values are
  // numbers where a string is due, yet the duplicate field is what gets reported.
  const Case cases[] = {
      {"Get_hardware_info", "{}", "Command Get_hardware_info not found"},
      {"stop_generation", "{}",
       "invalid args `conversationId` for command `stop_generation`: command stop_generation missing required key "
       "conversationId"},
      {"stop_generation", R"({"conversationId":1,"conversationId":2})", "json: duplicate field `conversationId`"},
  };
  for (const auto& c : cases) {
    const auto r = h.call(c.name, std::string(c.args));
    EXPECT_EQ(r.answer.kind, Answered::Kind::kRefused) << c.name;
    // A refusal carries its text in value, the same field that holds a result on success.
    EXPECT_EQ(r.answer.value, c.text) << c.name;
  }
}

TEST(CoreCommandsTest, EveryPathArgumentRefusesANul) {
  // The system's calls end a path at its first NUL: "x\0y.sbak" would name
  // "x". Each command that takes a path refuses it before acting.
  CommandHarness h(command_table());
  const testing::TempDir outside;  // beside the profile, as a chosen backup target is
  const std::filesystem::path& dir = outside.path();
  // The NUL is added as a counted one-character string, because a literal "\0y.sbak" would be
  // appended as a C string and end before its first character.
  const std::string nul_path = (dir / "x").string() + std::string(1, '\0') + "y.sbak";
  const auto refusal = [](std::string_view key, std::string_view command) {
    return fmt::format(
        "invalid args `{}` for command `{}`: invalid value: a path holding a NUL character, expected a path", key,
        command);
  };
  struct Case {
    const char* name;
    Json args;
    const char* key;
  };
  // The add_documents case puts a good path first, so the check has to reach the second element of
  // the list. The refusal names the whole argument, paths, not the element at fault.
  const Case cases[] = {
      {"create_local_backup", {{"path", nul_path}, {"passphrase", "a long passphrase"}}, "path"},
      {"restore_local_backup",
       {{"path", nul_path}, {"passphrase", "a long passphrase"}, {"confirmReplace", true}},
       "path"},
      {"import_model", {{"path", nul_path}}, "path"},
      {"add_documents",
       {{"paths", {(dir / "fine.txt").string(), nul_path}}, {"conversationId", "c1"}, {"onEvent", {{"__channel__", 1}}}},
       "paths"},
  };
  for (const auto& c : cases) {
    const auto r = h.call_json(c.name, c.args);
    EXPECT_EQ(r.answer.kind, Answered::Kind::kRefused) << c.name;
    EXPECT_EQ(r.answer.value, refusal(c.key, c.name)) << c.name;
  }
  // A backup that ran with the cut path would leave a file x here, so an empty directory shows
  // that the refusal came before any write.
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a file was written under the cut name";
}

TEST(CoreCommandsTest, EngineCommandsWithoutAnEngine) {
  CommandHarness h(command_table());
  const auto status = h.call("get_engine_status");
  // A missing engine is reported inside a successful status record, not as a refusal.
  ASSERT_EQ(status.answer.kind, Answered::Kind::kOk) << status.answer.value.dump();
  EXPECT_EQ(status.answer.value["available"], false);
  EXPECT_EQ(status.answer.value["chat"], nullptr);
  EXPECT_EQ(h.call("stop_engine").answer.value, nullptr);
}

}  // namespace
}  // namespace zedevared_uzo::commands
