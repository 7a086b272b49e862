/*
 * Runs the single-directory scan and the two-directory merge on real files in a temporary
 * directory. The length of the text written to a file is the size expected in its record, and the
 * key lists are compared whole, so a wrong order fails as well as a wrong set.
 */
#include "models/installed.h"

#include <gtest/gtest.h>

#include "support/test_profile.h"

namespace zedevared_uzo::models {
namespace {

using testing::TempDir;
using testing::write_text;

// One model of each kind. The embedding entry matters because a model outside the catalog defaults
// to chat, which a failed lookup would also give.
std::vector<CatalogModel> small_catalog() {
  CatalogModel chat;
  chat.id = "qwen3-4b-instruct-2507";
  chat.name = "Qwen Four";
  chat.kind = ModelKind::kChat;
  CatalogModel embed;
  embed.id = "e5";
  embed.name = "E5";
  embed.kind = ModelKind::kEmbedding;
  return {chat, embed};
}

std::vector<std::string> keys(const std::vector<InstalledModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.key);
  return out;
}

TEST(InstalledModelsTest, NamesDecideWhatIsListed) {
  TempDir dir;
  const auto models = dir / "models";
  write_text(models / "qwen3-4b-instruct-2507@Q4_K_M.gguf", "12345");
  write_text(models / "mymodel.gguf", "");
  // Two "@" signs show that the split is at the first one: model id "a", quant "b@c".
  write_text(models / "a@b@c.gguf", "");
  write_text(models / "x.y.gguf", "");
  write_text(models / "e5@Q8_0.gguf", "");
  // Near misses: wrong case, a further suffix, another extension, and a name whose only dot comes
  // first.
  for (const char* ignored : {"model.GGUF", "model.gguf.part", "notes.txt", ".gguf", "model.Gguf"}) {
    write_text(models / ignored, "");
  }
  // A directory with a model file name is expected in the list too, because the name decides and
  // not the type.
  std::filesystem::create_directories(models / "folder.gguf");

  const auto list = scan_model_dir(models, small_catalog());
  EXPECT_EQ(keys(list), (std::vector<std::string>{"a@b@c", "e5@Q8_0", "folder", "mymodel",
                                                  "qwen3-4b-instruct-2507@Q4_K_M", "x.y"}));
  // Index 4 follows from the byte order of the keys. Its size of 5 is the length of "12345".
  const InstalledModel& known = list[4];
  EXPECT_EQ(to_json(known).dump(),
            R"({"key":"qwen3-4b-instruct-2507@Q4_K_M","modelId":"qwen3-4b-instruct-2507","quant":"Q4_K_M",)"
            R"("name":"Qwen Four","kind":"chat","sizeBytes":5,"path":")" +
                (models / "qwen3-4b-instruct-2507@Q4_K_M.gguf").string() + R"(","custom":false,"readOnly":false})");
  EXPECT_EQ(list[0].model_id, "a");
  EXPECT_EQ(list[0].quant, "b@c");
  EXPECT_EQ(list[1].kind, ModelKind::kEmbedding);
  EXPECT_EQ(list[3].name, "mymodel");
  EXPECT_EQ(list[3].quant, "");
  EXPECT_TRUE(list[3].custom);
  EXPECT_EQ(list[3].kind, ModelKind::kChat);
}

TEST(InstalledModelsTest, MergesTheReadOnlyDirectoryAndSortsByBytes) {
  TempDir dir;
  write_text(dir / "w/a@q.gguf", "writable");
  write_text(dir / "r/a@q.gguf", "read-only copy");
  write_text(dir / "r/B@q.gguf", "");
  write_text(dir / "r/a@q2.gguf", "");
  // With signed bytes this key would sort first instead of last.
  write_text(dir / "w/\xc3\xa9@q.gguf", "");  // above every ASCII byte
  const auto list = scan_installed_models(dir / "w", dir / "r", {});
  ASSERT_EQ(keys(list), (std::vector<std::string>{"B@q", "a@q", "a@q2", "\xc3\xa9@q"}));
  EXPECT_TRUE(list[0].read_only);
  EXPECT_FALSE(list[1].read_only);
  // The 8 bytes of "writable", not the 14 of "read-only copy", show which of the two files was
  // kept.
  EXPECT_EQ(list[1].size_bytes, 8u);
  EXPECT_TRUE(list[2].read_only);

  EXPECT_TRUE(scan_installed_models(dir / "missing", std::nullopt, {}).empty());
  // A followed link reports its target's size; a dangling one is skipped.
  write_text(dir / "target.bin", "123");
  std::filesystem::create_symlink(dir / "target.bin", dir / "w/linked.gguf");
  std::filesystem::create_symlink(dir / "nothing", dir / "w/dangling.gguf");
  const auto with_links = scan_model_dir(dir / "w", {});
  // The key comes from the name of the link, not from that of its target.
  ASSERT_EQ(keys(with_links), (std::vector<std::string>{"a@q", "linked", "\xc3\xa9@q"}));
  EXPECT_EQ(with_links[1].size_bytes, 3u);
}

}  // namespace
}  // namespace zedevared_uzo::models
