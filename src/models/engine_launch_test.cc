/*
 * Compares the whole list returned by engine_environment with one written out by hand, so a lost,
 * extra or reordered variable fails the test just as a wrong value does.
 */
#include "models/engine_launch.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::models {
namespace {

TEST(EngineEnvironment, StripsEngineOptionsAndPutsTheEngineFolderFirst) {
  const std::vector<platform::EnvVar> inherited = {
      {"HOME", "/home/u"},
      {"LLAMA_API_KEY", "k"},
      {"LLAMA_ARG_API_KEY_FILE", "/f"},
      {"LLAMA_ARG_N_GPU_LAYERS", "5"},
      {"LLAMA_LOG_COLORS", "1"},
      {"PATH", "/usr/bin::/bin"},
      {"LD_LIBRARY_PATH", ":/opt/lib:"},
  };
  // PATH keeps its inner empty entry, while LD_LIBRARY_PATH drops its empty ones: ":/opt/lib:"
  // becomes "/app/llama:/opt/lib". LLAMA_LOG_COLORS stays because only the LLAMA_ARG_ prefix and
  // LLAMA_API_KEY are removed.
  const std::vector<platform::EnvVar> expected = {
      {"HOME", "/home/u"},
      {"LLAMA_LOG_COLORS", "1"},
      {"PATH", "/app/llama:/usr/bin::/bin"},
      {"LD_LIBRARY_PATH", "/app/llama:/opt/lib"},
  };
  EXPECT_EQ(engine_environment("/app/llama/llama-server", inherited), expected);

  const std::vector<platform::EnvVar> bare = {{"HOME", "/h"}};
  // Variables that were not inherited are appended, PATH first, without a trailing ":".
  const std::vector<platform::EnvVar> expected_bare = {
      {"HOME", "/h"}, {"PATH", "/app/llama"}, {"LD_LIBRARY_PATH", "/app/llama"}};
  EXPECT_EQ(engine_environment("/app/llama/llama-server", bare), expected_bare);

  // A folder with ":" cannot be listed: both stay as inherited.
  const std::vector<platform::EnvVar> colon = {{"PATH", "/bin"}};
  EXPECT_EQ(engine_environment("/a:b/llama-server", colon), colon);
}

}  // namespace
}  // namespace zedevared_uzo::models
