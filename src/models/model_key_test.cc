#include "models/model_key.h"

#include <gtest/gtest.h>

#include "models/memory_profile.h"

namespace zedevared_uzo::models {
namespace {

TEST(ModelKeyTest, SplitsAtTheFirstAtSign) {
  struct Case {
    const char* key;
    const char* id;
    const char* quant;
  };
  const Case cases[] = {
      {"qwen3-4b-instruct-2507@Q4_K_M", "qwen3-4b-instruct-2507", "Q4_K_M"},
      {"a@b@c", "a", "b@c"},
      {"custom", "custom", ""},
      {"@Q8_0", "", "Q8_0"},
      {"x@", "x", ""},
  };
  for (const auto& c : cases) {
    const auto [id, quant] = split_model_key(c.key);
    EXPECT_EQ(id, c.id) << c.key;
    EXPECT_EQ(quant, c.quant) << c.key;
  }
  EXPECT_EQ(model_file_path("/p/models", "a@Q4"), std::filesystem::path("/p/models/a@Q4.gguf"));
}

TEST(MemoryProfileTest, WireNamesRoundTrip) {
  for (auto p : {MemoryProfile::kLowMemory, MemoryProfile::kStandard, MemoryProfile::kHighMemory}) {
    EXPECT_EQ(parse_memory_profile(to_string(p)), p);
  }
  EXPECT_FALSE(parse_memory_profile("low_memory"));
  EXPECT_EQ(suggested_context(MemoryProfile::kHighMemory), 16384u);
}

}  // namespace
}  // namespace zedevared_uzo::models
