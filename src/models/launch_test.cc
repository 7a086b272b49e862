/*
 * Checks the options built for a server with a table of cases that share one set of settings and
 * two directories. Each case pairs a role and a key with the context and the path they must give.
 */
#include "models/launch.h"

#include <gtest/gtest.h>

#include "support/test_profile.h"

namespace zedevared_uzo::models {
namespace {

using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

TEST(ServerOptionsFor, ContextThreadsAndModelFile) {
  TempDir dir;
  const ModelDirectories dirs{dir / "models", dir / "shared"};
  // One model is only in the read-only directory and one is in both. The keys with no file at all
  // must fall back to the writable path.
  write_text(dir / "shared" / "qwen@Q4_K_M.gguf", "x");
  write_text(dir / "models" / "both@Q8_0.gguf", "x");
  write_text(dir / "shared" / "both@Q8_0.gguf", "x");
  LaunchSettings settings;
  // With the setting at 8192, these limits lie below it, above it and at zero.
  settings.context_limits = {{"qwen", 4096}, {"wide", 32768}, {"zero", 0}};
  settings.context_size = 8192;
  settings.threads = 3;

  struct Case {
    ServerRole role;
    const char* key;
    uint32_t context;
    std::filesystem::path path;
  };
  const Case cases[] = {
      {ServerRole::kChat, "qwen@Q4_K_M", 4096, dir / "shared" / "qwen@Q4_K_M.gguf"},  // limit below the setting
      {ServerRole::kChat, "wide@Q4_K_M", 8192, dir / "models" / "wide@Q4_K_M.gguf"},  // limit above: the setting
      {ServerRole::kChat, "zero@Q4_K_M", 8192, dir / "models" / "zero@Q4_K_M.gguf"},  // limit 0: no limit
      {ServerRole::kChat, "both@Q8_0", 8192, dir / "models" / "both@Q8_0.gguf"},      // writable first
      {ServerRole::kChat, "qwen", 4096, dir / "models" / "qwen.gguf"},                // no "@": all model id
      {ServerRole::kEmbedding, "qwen@Q4_K_M", 512, dir / "shared" / "qwen@Q4_K_M.gguf"},
  };
  // The key is printed on a mismatch because the cases share the same assertion lines.
  for (const auto& c : cases) {
    const ServerOptions o = server_options_for(settings, dirs, c.role, c.key);
    EXPECT_EQ(o.model_key, c.key);
    EXPECT_EQ(o.context, c.context) << c.key;
    EXPECT_EQ(o.model_path, c.path) << c.key;
    EXPECT_EQ(o.threads, 3u);
  }
}

}  // namespace
}  // namespace zedevared_uzo::models
