/*
 * Sends get_settings and set_setting through the command table of a fresh harness, then checks the
 * JSON answers, the stored rows and the launch settings of the local provider. Tests whose answers
 * depend on memory or cores pin those figures before they build the harness, so results do not
 * vary with the computer running them. Installed models are one-byte files in a temporary folder
 * that the state is pointed at. The last test closes the live database halfway, so the calls after
 * that meet the restoring state.
 */
#include <gtest/gtest.h>

#include "app/state.h"
#include "commands/command_table.h"
#include "db/database.h"
#include "db/settings.h"
#include "models/hardware.h"
#include "models/recommendation.h"
#include "support/command_harness.h"
#include "support/test_profile.h"

namespace zedevared_uzo::commands {
namespace {

using app::Answered;
using app::CommandHarness;

using models::kGiB;

// 32 GiB with 16 available and 8 cores: every catalog file fits.
models::HardwareFigures roomy() { return {platform::MemoryStatus{32 * kGiB, 16 * kGiB, 40}, 16, 8, "Test CPU"}; }

TEST(SettingsCommandsTest, EmptyDatabaseAnswersTheDefaults) {
  models::ScopedHardwareFigures pinned(roomy());
  CommandHarness h(command_table());
  const auto r = h.call("get_settings");
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  // The whole object is compared, so an extra key such as lastBackupAt or selectableDefaultModel
  // fails here just like a wrong default. Numbers and booleans travel as strings.
  EXPECT_EQ(r.answer.value, Json::parse(R"({"activeModel":"","catalogUrl":"","contextSize":"4096",
      "embeddingModel":"","language":"ar","onboarded":"false","ragTopK":"4","theme":"system","threads":"0"})"));
}

TEST(SettingsCommandsTest, OffersTheRecommendedModelOnlyWhenInstalled) {
  // Held in an optional so that the pin can be dropped and replaced with a smaller computer
  // further down.
  std::optional<models::ScopedHardwareFigures> pinned(std::in_place, roomy());
  zedevared_uzo::testing::TempDir read_only;
  CommandHarness h(command_table());
  const std::string key = "qwen3-4b-instruct-2507@Q4_K_M";
  EXPECT_FALSE(h.call("get_settings").answer.value.contains("selectableDefaultModel"));
  h.state().models_read_dir = read_only.path();
  // A model counts as installed when a file named after its key, plus .gguf, is in the folder; one
  // byte is enough here.
  zedevared_uzo::testing::write_text(read_only / (key + ".gguf"), "x");
  EXPECT_EQ(h.call("get_settings").answer.value["selectableDefaultModel"], key);
  {
    // Skipped while a catalog store holds the catalog.
    std::unique_lock hold(h.state().catalog_lock);
    // The lock is still held during this call, so the command has to answer without waiting for
    // it; a blocking wait would hang the test.
    EXPECT_FALSE(h.call("get_settings").answer.value.contains("selectableDefaultModel"));
  }
  // A computer on which no file fits gets no offer, even when the lightest
  // file, the one recommended with the low_ram warning, is installed.
  pinned.reset();
  pinned.emplace(models::HardwareFigures{platform::MemoryStatus{2 * kGiB, 1 * kGiB, 50}, 4, 2, "Small CPU"});
  const auto lightest = models::recommend_model(h.state().catalog, models::hardware_snapshot());
  // The recommender still names a model on this computer. That makes the missing offer below the
  // decision of get_settings, not the result of having no recommendation.
  ASSERT_TRUE(lightest);
  ASSERT_EQ(lightest->warning, models::kWarningLowRam);
  const std::string lightest_key = lightest->model_id + "@" + lightest->quant;
  zedevared_uzo::testing::write_text(read_only / (lightest_key + ".gguf"), "x");
  EXPECT_FALSE(h.call("get_settings").answer.value.contains("selectableDefaultModel"));
}

TEST(SettingsCommandsTest, StoredValuesAndCatalogAddressNormalised) {
  models::ScopedHardwareFigures pinned(roomy());
  CommandHarness h(command_table());
  ASSERT_EQ(h.call("set_setting", R"({"key":"catalogUrl","value":"   "})").answer.kind, Answered::Kind::kOk);
  ASSERT_EQ(h.call("set_setting", R"({"key":"lastBackupAt","value":"1700"})").answer.kind, Answered::Kind::kOk);
  const auto r = h.call("get_settings").answer.value;
  EXPECT_EQ(r["catalogUrl"], "");
  EXPECT_EQ(r["lastBackupAt"], "1700");
  // The blank address was written back.
  auto stored = db::with_database(h.state().db, [](db::Connection& c) { return db::get_setting(c, "catalogUrl"); });
  // The outer layer is the outcome of the database access, the inner one whether a row exists;
  // both must hold before the double dereference.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "");
}

TEST(SettingsCommandsTest, ContextAndThreadsReloadTheLaunchSettings) {
  models::ScopedHardwareFigures pinned(roomy());
  CommandHarness h(command_table());
  const uint32_t recommended = models::hardware_snapshot().recommended_threads;
  EXPECT_EQ(h.state().local_provider->launch_settings().threads, recommended);
  // Numbers are clamped to 1024..131072, so 512 becomes 1024 and 200000 becomes 131072. Text that
  // does not parse as an unsigned number falls back to 4096, including a leading space or minus,
  // while a leading plus is accepted.
  const std::pair<const char*, uint32_t> contexts[] = {
      {"512", 1024}, {"1025", 1025},  {"200000", 131072}, {"4k", 4096},
      {"", 4096},    {"-2048", 4096}, {" 2048", 4096},    {"+8192", 8192},
  };
  for (const auto& [text, expected] : contexts) {
    ASSERT_EQ(h.call_json("set_setting", Json{{"key", "contextSize"}, {"value", text}}).answer.kind,
              Answered::Kind::kOk);
    EXPECT_EQ(h.state().local_provider->launch_settings().context_size, expected) << text;
    // Clamping affects only the launch settings: "512" is still answered as "512" while the
    // provider uses 1024.
    EXPECT_EQ(h.call("get_settings").answer.value["contextSize"], text);
  }
  // Zero and unparsable text mean the recommended count; 4294967296 is one more than a uint32_t
  // can hold and is treated the same way.
  for (const char* text : {"12", "0", "", "x", "4294967296"}) {
    h.call_json("set_setting", Json{{"key", "threads"}, {"value", text}});
    EXPECT_EQ(h.state().local_provider->launch_settings().threads, std::string(text) == "12" ? 12u : recommended)
        << text;
  }
  // Another spelling of the key stores a row and does not reload.
  h.call("set_setting", R"({"key":"ContextSize","value":"2048"})");
  // 8192 is left from the last row of the table above, so that row must differ from the 2048
  // stored here.
  EXPECT_EQ(h.state().local_provider->launch_settings().context_size, 8192u);
}

TEST(SettingsCommandsTest, BadArgumentsStoreNothingAndRestoreAnswersBusy) {
  CommandHarness h(command_table());
  const auto r = h.call("set_setting", R"({"key":"theme","value":5})");
  EXPECT_EQ(r.answer.kind, Answered::Kind::kRefused);
  EXPECT_EQ(r.answer.value,
            "invalid args `value` for command `set_setting`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(h.call("get_settings").answer.value["theme"], "system");

  ASSERT_TRUE(db::close_live_database(h.state().db));
  const auto busy = h.call("get_settings");
  EXPECT_EQ(busy.answer.kind, Answered::Kind::kError);
  EXPECT_EQ(busy.answer.value.dump(),
            R"({"code":"database_busy","message":"database_busy: the database is being restored"})");
  // Hardware information is still answered while the database is closed.
  EXPECT_EQ(h.call("get_hardware_info").answer.kind, Answered::Kind::kOk);
}

}  // namespace
}  // namespace zedevared_uzo::commands
