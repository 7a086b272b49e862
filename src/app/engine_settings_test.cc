/*
 * Checks tables of stored texts against the launch context and thread count, with 6 as the
 * recommended count.
 */
#include "app/engine_settings.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::app {
namespace {

TEST(EngineSettingsTest, ContextAndThreadsFromStoredText) {
  const std::pair<const char*, uint32_t> contexts[] = {
      {"512", 1024},   {"1024", 1024},  {"1025", 1025},  {"200000", 131072}, {"4k", 4096},         {"", 4096},
      {"-2048", 4096}, {" 2048", 4096}, {"+8192", 8192}, {"+", 4096},        {"4294967296", 4096},
  };
  for (const auto& [text, expected] : contexts) EXPECT_EQ(launch_context_from(text), expected) << text;

  // 4294967296 is one above the 32-bit limit and falls back to 6, while 4294967295 still fits and
  // is used unchanged.
  const std::pair<const char*, uint32_t> threads[] = {
      {"0", 6}, {"", 6}, {"x", 6}, {"4294967296", 6}, {"12", 12}, {"+3", 3}, {"4294967295", 4294967295u},
  };
  for (const auto& [text, expected] : threads) EXPECT_EQ(launch_threads_from(text, 6), expected) << text;
}

}  // namespace
}  // namespace zedevared_uzo::app
