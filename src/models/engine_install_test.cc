#include "models/engine_install.h"

#include <gtest/gtest.h>

#include "models/engine.h"
#include "support/test_profile.h"
#include "support/test_values.h"

namespace zedevared_uzo::models {
namespace {

using zedevared_uzo::testing::http_client;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

class StartupCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "logs");
    write_text(cpu(), "cpu build");
  }
  fs::path root() const { return dir_ / "profile"; }
  fs::path cpu() const { return dir_ / "app" / "llama" / "llama-server"; }
  void install_gpu_build(const std::string& label, bool with_executable = true) {
    write_text(root() / "engine" / "VERSION", label);
    if (with_executable) write_text(root() / "engine" / "llama-server", "gpu build");
  }
  EngineConfig check(std::optional<fs::path> cpu_build, EngineBackend detected) {
    EngineManager m(root() / "logs", std::move(cpu_build), http_client());
    if (!m.config().binary) m.publish_ready(false);
    startup_engine_check(root(), m, detected);
    EXPECT_TRUE(m.engine_snapshot().ready);
    return m.config();
  }
  TempDir dir_;
};

TEST_F(StartupCheckTest, ChoosesTheBuild) {
  const fs::path gpu = root() / "engine" / "llama-server";
  auto same = [](const EngineConfig& a, const EngineConfig& b) {
    return a.binary == b.binary && a.cpu_binary == b.cpu_binary && a.backend == b.backend;
  };
  // No graphics backend: the CPU build.
  EXPECT_TRUE(same(check(cpu(), EngineBackend::kCpu), {cpu(), std::nullopt, EngineBackend::kCpu}));
  // Vulkan with no build anywhere: the CPU build, backend cpu.
  EXPECT_TRUE(same(check(cpu(), EngineBackend::kVulkan), {cpu(), std::nullopt, EngineBackend::kCpu}));
  // An installed graphics build with the right label (line end allowed).
  install_gpu_build("b11905-vulkan-linux-x64\n");
  EXPECT_TRUE(same(check(cpu(), EngineBackend::kVulkan), {gpu, cpu(), EngineBackend::kVulkan}));
  // Without a CPU build the graphics build has no fallback.
  EXPECT_TRUE(same(check(std::nullopt, EngineBackend::kVulkan), {gpu, std::nullopt, EngineBackend::kVulkan}));
  // A Vulkan library beside the CPU build (any letter case): the CPU build serves Vulkan.
  write_text(cpu().parent_path() / "LIBGGML-VULKAN.so", "");
  EXPECT_TRUE(same(check(cpu(), EngineBackend::kVulkan), {cpu(), std::nullopt, EngineBackend::kVulkan}));
  fs::remove(cpu().parent_path() / "LIBGGML-VULKAN.so");
  // Another label, or no executable: not installed.
  install_gpu_build("b11904-vulkan-linux-x64");
  EXPECT_TRUE(same(check(cpu(), EngineBackend::kVulkan), {cpu(), std::nullopt, EngineBackend::kCpu}));
  fs::remove(gpu);
  install_gpu_build("b11905-vulkan-linux-x64", false);
  EXPECT_TRUE(same(check(cpu(), EngineBackend::kVulkan), {cpu(), std::nullopt, EngineBackend::kCpu}));
  // Where the application finds its CPU build.
  EXPECT_EQ(find_bundled_engine(dir_ / "app"), cpu());
  write_text(dir_ / "other" / "binaries" / "llama" / "llama-server", "cpu build");
  EXPECT_EQ(find_bundled_engine(dir_ / "other"), dir_ / "other" / "binaries" / "llama" / "llama-server");
  EXPECT_FALSE(find_bundled_engine(root()));
  // Nothing at all: no executable, yet readiness ends true.
  EngineManager m(root() / "logs", std::nullopt, http_client());
  m.publish_ready(false);
  startup_engine_check(root(), m, EngineBackend::kCpu);
  const Json status = get_engine_status(m);
  EXPECT_EQ(dump_compact(status),
            R"({"available":false,"ready":true,"binary":null,"backend":"cpu","chat":null,"embedding":null})");
}

}  // namespace
}  // namespace zedevared_uzo::models
