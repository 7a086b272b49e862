#include "providers/resources.h"

#include <gtest/gtest.h>

#include "models/hardware.h"
#include "support/test_profile.h"

namespace zedevared_uzo::providers {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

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

}  // namespace
}  // namespace zedevared_uzo::providers
