/*
 * Checks how a model key becomes an id, a quant and a file path, and that keys which are not plain
 * file names never reach a file. It also checks the text names of the memory profiles.
 */
#include "models/model_key.h"

#include <gtest/gtest.h>

#include "models/launch.h"
#include "models/memory_assessment.h"
#include "models/memory_profile.h"
#include "support/test_profile.h"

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

TEST(ModelKeyTest, OnlyPlainFileNamesAreInstalled) {
  // The explicit length of 3 keeps the embedded NUL; built from the bare literal, the view would
  // end after "a".
  const std::string_view bad_names[] = {"", ".", "..", "../x", "a/b", "a\\b", std::string_view("a\0b", 3)};
  for (std::string_view bad : bad_names) {
    EXPECT_FALSE(is_plain_model_file_name(bad)) << bad;
  }
  for (std::string_view good : {"x", "..x", "a@b@c", "x.y", "custom-@gguf"})
    EXPECT_TRUE(is_plain_model_file_name(good));

  // A file just outside the model directory is not reached through "..".
  testing::TempDir dir;
  // Both files really exist where a naive join would lead, for example models/../x.gguf, so a
  // negative answer below comes from the key check and not from a missing file.
  testing::write_text(dir / "x.gguf", "outside");
  testing::write_text(dir / "models/sub/y.gguf", "nested");
  const ModelDirectories dirs{dir / "models", std::nullopt};
  for (std::string_view key : {"../x", "sub/y"}) {
    EXPECT_FALSE(model_file_exists(dirs.writable, dirs.read_only, key)) << key;
    EXPECT_EQ(find_model_file(dirs, key), std::filesystem::path()) << key;
  }
}

TEST(MemoryProfileTest, WireNamesRoundTrip) {
  for (auto p : {MemoryProfile::kLowMemory, MemoryProfile::kStandard, MemoryProfile::kHighMemory}) {
    EXPECT_EQ(parse_memory_profile(to_string(p)), p);
  }
  // The match is case-sensitive.
  EXPECT_FALSE(parse_memory_profile("low_memory"));
  EXPECT_EQ(suggested_context(MemoryProfile::kHighMemory), 16384u);
}

}  // namespace
}  // namespace zedevared_uzo::models
