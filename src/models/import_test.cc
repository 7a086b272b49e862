#include "models/import.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::models {
namespace {

TEST(ImportTest, ImportNamesFollowTheSlugRules) {
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"/x/My Model (Q4).gguf", "custom-my-model--q4@gguf"},
      {"/x/Model.GGUF", "custom-model.gguf@gguf"},
      {"/x/a.gguf.gguf", "custom-a@gguf"},
      {"/x/.gguf", "custom-@gguf"},
      // A name that keeps nothing in its slug: eight hex digits of the
      // SHA-256 of the file name instead.
      {"/x/\xd9\x86\xd9\x85\xd9\x88\xd8\xb0\xd8\xac.gguf", "custom-379144fa@gguf"},
      {"/x/dir/.", "custom-dir@gguf"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_model_key(import_file_name(c.path)), c.key) << c.path;
  // The longest slug kept whole, then one cut at the end of its first 225
  // bytes, a "-" there trimmed, with the digest after it.
  EXPECT_EQ(import_model_key(std::string(234, 'a') + ".gguf"), "custom-" + std::string(234, 'a') + "@gguf");
  const std::string cut = import_model_key(std::string(224, 'a') + "-" + std::string(10, 'b') + ".gguf");
  EXPECT_EQ(cut.size(), std::string("custom-@gguf").size() + 234 - 1);
  EXPECT_TRUE(cut.starts_with("custom-" + std::string(224, 'a') + "-")) << cut;
  EXPECT_EQ(cut.find("--"), std::string::npos) << cut;
  EXPECT_EQ(import_file_name("/x/.."), "model.gguf");
  EXPECT_EQ(import_file_name("/"), "model.gguf");
  EXPECT_EQ(import_file_name("/x/\xff.gguf"), "model.gguf");
}

}  // namespace
}  // namespace zedevared_uzo::models
