#include "commands/core_commands.h"

#include <gtest/gtest.h>

#include "app/state.h"
#include "commands/command_table.h"
#include "support/command_harness.h"

namespace zedevared_uzo::commands {
namespace {

using app::Answered;
using app::CommandHarness;

TEST(CoreCommandsTest, HardwareInfoIgnoresExtraArguments) {
  CommandHarness h(command_table());
  const auto r = h.call("get_hardware_info", R"({"anything": [1, 2]})");
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk);
  EXPECT_EQ(r.answer.value.size(), 16u);
  EXPECT_EQ(r.answer.value["os"], "linux");
  // The shipped digests are empty: no graphics build can be installed.
  EXPECT_EQ(r.answer.value["gpuArchiveTrusted"], false);
}

TEST(CoreCommandsTest, StopAndCancelByKey) {
  CommandHarness h(command_table());
  EXPECT_EQ(h.call("stop_generation", R"({"conversationId":"c1"})").answer.value, false);
  auto handle = h.state().generations.register_task("c1");
  ASSERT_TRUE(handle);
  EXPECT_EQ(h.call("stop_generation", R"({"conversationId":"c1"})").answer.value, true);
  EXPECT_TRUE(handle->token().is_cancelled());

  auto download = h.state().downloads.register_task("m@Q4_K_M");
  EXPECT_EQ(h.call("cancel_download", R"({"key":"m@Q4_K_M"})").answer.value, true);
  EXPECT_EQ(h.call("cancel_download", R"({"key":"m@Q4_K_M"})").answer.value, true);
  EXPECT_EQ(h.call("cancel_download", R"({"key":"m@q4_k_m"})").answer.value, false);
}

TEST(CoreCommandsTest, RefusalsBeforeTheCommandRuns) {
  CommandHarness h(command_table());
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  };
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
    EXPECT_EQ(r.answer.value, c.text) << c.name;
  }
}

TEST(CoreCommandsTest, EngineCommandsWithoutAnEngine) {
  CommandHarness h(command_table());
  const auto status = h.call("get_engine_status");
  ASSERT_EQ(status.answer.kind, Answered::Kind::kOk) << status.answer.value.dump();
  EXPECT_EQ(status.answer.value["available"], false);
  EXPECT_EQ(status.answer.value["chat"], nullptr);
  EXPECT_EQ(h.call("stop_engine").answer.value, nullptr);
}

}  // namespace
}  // namespace zedevared_uzo::commands
