#include "providers/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "models/hardware.h"
#include "models/memory_assessment.h"
#include "providers/launch_planning.h"
#include "support/real_engine.h"
#include "support/test_profile.h"

namespace zedevared_uzo::providers {
namespace {

using models::kGiB;
using zedevared_uzo::testing::kFakeEngine;

TEST(ResourceSnapshotTest, JoinsHardwareEngineSettingsAndActivity) {
  zedevared_uzo::testing::TempDir dir;
  models::ScopedHardwareFigures pinned({platform::MemoryStatus{16 * kGiB, 6 * kGiB, 92}, 8, 4, "CPU"});
  auto http = *platform::HttpClient::build({.user_agent = "RizuzAvov/0.1.1"});
  auto engine = std::make_shared<models::EngineManager>(dir.path(), std::nullopt, http);
  LocalProvider provider(engine, dir / "models", http, {});
  provider.set_engine_settings(8192, 4);

  ResourceSnapshot s = resource_snapshot(provider);
  EXPECT_EQ(s.total_bytes, 16 * kGiB);
  EXPECT_EQ(s.configured_context, 8192u);
  EXPECT_FALSE(s.chat_server_model);
  EXPECT_FALSE(s.embedding_server_model);
  EXPECT_EQ(s.engine_backend, "cpu");
  EXPECT_EQ(s.reclaimable_bytes, 0u);
  EXPECT_EQ(memory_profile(s), models::MemoryProfile::kLowMemory);  // 92 % load

  EXPECT_EQ(resource_snapshot(provider, 2048).configured_context, 2048u);
  auto slot = provider.activity()->try_acquire_embedding_slot(true);
  EXPECT_EQ(provider_resources(provider).embedding_count, 1u);

  s.total_bytes = 0;
  EXPECT_EQ(memory_profile(s), models::MemoryProfile::kLowMemory);
  const auto figures = memory_figures(resource_snapshot(provider));
  EXPECT_EQ(figures.available_ram_bytes, 6 * kGiB);
  EXPECT_EQ(figures.memory_load_percent, 92u);
  EXPECT_EQ(figures.embedding_jobs, 1u);
}

TEST(WebViewMemoryTest, CountsWebViewDescendantsOnly) {
  using platform::ProcessEntry;
  const std::vector<ProcessEntry> table = {
      {100, 1, "rizuzavov", 50},
      {101, 100, "WebKitNetworkProcess", 10},  // the kernel cuts names to 15 bytes; still "WebKit..."
      {102, 100, "bwrap", 1},                  // a sandbox launcher in between
      {103, 102, "WebKitWebProces", 20},
      {104, 100, "my-webview-helper", std::nullopt},
      {105, 1, "WebKitWebProces", 1000},  // another application's
      {106, 100, "llama-server", 500},
  };
  EXPECT_EQ(webview_resident_bytes(table, 100), 30u);
  EXPECT_EQ(webview_resident_bytes(table, 106), std::nullopt);
  EXPECT_EQ(webview_resident_bytes({{100, 1, "rizuzavov", 50}, {104, 100, "WebView", 0}}, 100), 0u);
}

// The verdicts of get_memory_assessments with a chat and an embedding server of
// the stand-in running. Each file's size is set a few megabytes on one side of
// what the rule makes of the servers' resident memory (C for the chat server,
// E for the embedding server), so a verdict shows which of them was counted.
class MemoryAssessmentsTest : public ::testing::Test {
 protected:
  static constexpr const char* kRunningChat = "qwen3-4b-instruct-2507@Q3_K_M";
  static constexpr const char* kOtherChat = "gemma-3-4b-it@Q3_K_M";
  static constexpr const char* kEmbedding = "multilingual-e5-small@Q8_0";

  MemoryAssessmentsTest() {
    std::filesystem::create_directories(dir_ / "models");
    engine_->set_config({kFakeEngine, kFakeEngine, models::EngineBackend::kCpu});
    engine_->publish_ready(true);
    provider_.set_catalog_models(models::parse_bundled_catalog().models);
  }
  ~MemoryAssessmentsTest() override { engine_->shutdown_engines(); }

  void start(models::ServerRole role, const std::string& key) {
    std::ofstream(dir_ / "models" / (key + ".gguf")) << "{}";
    auto started = engine_->ensure_engine(role, server_options_for(provider_, role, key));
    ASSERT_TRUE(started) << to_string(started.error());
  }

  // The preflight of `key` with the figures pinned and the key's file (sparse)
  // of `size` bytes.
  Json preflight(uint64_t total, uint64_t available, const std::string& key, uint64_t size) {
    models::ScopedHardwareFigures pinned({platform::MemoryStatus{total, available, 50}, 8, 4, "CPU"});
    const auto file = dir_ / "models" / (key + ".gguf");
    if (!std::filesystem::exists(file)) std::ofstream{file};
    std::filesystem::resize_file(file, size);
    for (const auto& entry : memory_assessments(provider_)) {
      if (entry["modelId"].get<std::string>() + "@" + entry["quant"].get<std::string>() == key) {
        return entry["preflight"];
      }
    }
    ADD_FAILURE() << "no assessment of " << key;
    return Json();
  }

  zedevared_uzo::testing::TempDir dir_;
  std::shared_ptr<platform::HttpClient> http_ = *platform::HttpClient::build({.user_agent = "RizuzAvov/0.1.1"});
  std::shared_ptr<models::EngineManager> engine_ =
      std::make_shared<models::EngineManager>(dir_.path(), kFakeEngine, http_);
  LocalProvider provider_{engine_, dir_ / "models", http_, {}};
};

TEST_F(MemoryAssessmentsTest, RunningServersCountAsReclaimableForTheOtherChatFiles) {
  start(models::ServerRole::kChat, kRunningChat);
  start(models::ServerRole::kEmbedding, kEmbedding);
  const std::optional<uint64_t> chat_rss = models::server_rss(*engine_, models::ServerRole::kChat);
  const std::optional<uint64_t> embedding_rss = models::server_rss(*engine_, models::ServerRole::kEmbedding);
  ASSERT_TRUE(chat_rss && *chat_rss > 0 && embedding_rss && *embedding_rss > 0);
  const uint64_t c = *chat_rss;
  const uint64_t e = *embedding_rss;
  const uint64_t half = std::min(c, e) / 2;  // the margin on either side of a limit
  constexpr uint64_t kMiB256 = 256 * (uint64_t{1} << 20);

  // Chat files without a verified estimate start with a warning when the
  // file fits in the available memory plus what is reclaimed, else they
  // are blocked; the embedding file needs 256 MiB more on a low-memory
  // computer.
  const std::string fits = "no_verified_estimate";
  const std::string short_of = "insufficient_memory";
  struct Case {
    const char* name;
    uint64_t total;
    uint64_t available;
    const char* key;
    uint64_t size;
    std::string reason;
  };
  const uint64_t low = kGiB;           // on 8 GiB: LOW_MEMORY
  const uint64_t standard = 8 * kGiB;  // on 16 GiB: STANDARD
  const std::vector<Case> cases = {
      {"low: the embedding server counts for the running chat file", 8 * kGiB, low, kRunningChat, low + e - half, fits},
      {"low: the chat server does not count for its own file", 8 * kGiB, low, kRunningChat, low + e + half, short_of},
      {"low: both servers count for another chat file", 8 * kGiB, low, kOtherChat, low + c + e - half, fits},
      {"low: both are needed for another chat file", 8 * kGiB, low, kOtherChat, low + c + e + half, short_of},
      {"low: neither counts for the embedding file", 8 * kGiB, low, kEmbedding, low - kMiB256 + half, short_of},
      {"standard: the chat server counts for another chat file", 16 * kGiB, standard, kOtherChat, standard + c - half,
       fits},
      {"standard: the embedding server does not count", 16 * kGiB, standard, kOtherChat, standard + c + half, short_of},
      {"standard: nothing counts for the running chat file", 16 * kGiB, standard, kRunningChat, standard + half,
       short_of},
      {"standard: nothing counts for the embedding file", 16 * kGiB, standard, kEmbedding, standard + half, short_of},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Json verdict = preflight(row.total, row.available, row.key, row.size);
    EXPECT_EQ(verdict["reason"], row.reason);
    EXPECT_EQ(verdict["profile"], row.total == 8 * kGiB ? "LOW_MEMORY" : "STANDARD");
  }
}

}  // namespace
}  // namespace zedevared_uzo::providers
