/*
 * Runs the copy rule, the server search, the tree check, the extraction and the install against
 * real files in temporary folders. The install tests share a source folder of admitted and refused
 * names, and check both the installed folder and its parent, where a forgotten work folder would
 * show up. Failed swaps come from a rename function passed in, so no real file system fault is
 * needed.
 */
#include "models/engine_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/archive_writer.h"
#include "support/test_profile.h"
#include "support/test_values.h"

namespace zedevared_uzo::models {
namespace {

using zedevared_uzo::testing::message;
using zedevared_uzo::testing::read_text;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

// Sorted because the order of a directory listing is unspecified. Byte order puts capitals first,
// so LICENSE-curl and VERSION come before libggml-vulkan.so in the expected lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EngineFileRuleTest, AdmitsTheServerItsLibrariesAndLicences) {
  // llama-server.sh holds no .so, as the letter after .s is h, and is not one of the two server
  // names. libllama.so.0 passes since .so may stand anywhere.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"llama-server", true},   {"libggml-vulkan.so", true}, {"libllama.so.0", true},    {"LICENSE-curl", true},
      {"server-impl.so", true}, {"common-impl.so", true},    {"ggml-vulkan.dll", true},  {"default.metal", true},
      {"libmtmd.dylib", true},  {"LLAMA-SERVER", true},      {"llama-cli", false},       {"README.md", false},
      {"mtmd-impl.so", false},  {"VERSION", false},          {"llama-server.sh", false},
  };
  for (const auto& [name, copied] : cases) EXPECT_EQ(is_engine_file(name), copied) << name;
}

TEST(FindLlamaServerTest, MatchesTheExactNameAnywhereInTheTree) {
  TempDir dir;
  // is_engine_file would admit this name, but the search compares case, so the folder counts as
  // having no server until the next file is written.
  write_text(dir / "top" / "LLAMA-SERVER", "upper case");
  EXPECT_FALSE(find_llama_server(dir / "top", "llama-server"));
  write_text(dir / "top" / "build" / "bin" / "llama-server", "server");
  EXPECT_EQ(find_llama_server(dir / "top", "llama-server"), dir / "top" / "build" / "bin" / "llama-server");
  EXPECT_FALSE(find_llama_server(dir / "missing", "llama-server"));
  EXPECT_TRUE(is_within_directory(dir / "top", dir / "top" / "build" / "bin" / "llama-server"));
  EXPECT_FALSE(is_within_directory(dir / "top" / "build", dir / "top" / "LLAMA-SERVER"));
  // A path that does not exist cannot be made canonical, so the answer is false although its text
  // lies under top.
  EXPECT_FALSE(is_within_directory(dir / "top", dir / "top" / "missing"));
}

TEST(VerifyExtractedTreeTest, RefusesLinks) {
  TempDir dir;
  write_text(dir / "stage" / "lib" / "a.so", "a");
  EXPECT_TRUE(verify_extracted_tree(dir / "stage"));
  // The target is a file of the same folder, so the containment test would pass; the link is
  // refused for being a link.
  fs::create_symlink("a.so", dir / "stage" / "lib" / "b.so");
  EXPECT_EQ(message(verify_extracted_tree(dir / "stage")),
            "engine_integrity: extracted engine contains a symbolic link");
  EXPECT_EQ(message(verify_extracted_tree(dir / "missing")).rfind("io: ", 0), 0u);
}

TEST(ExtractEngineArchiveTest, UnpacksATarGzWithCopiedLinks) {
  TempDir dir;
  // The link stands before its target in the archive. Success also shows that it was not unpacked
  // as a link, since verify_extracted_tree refuses those.
  testing::write_tar_gz(dir / "a.tar.gz", {testing::link_item("build/bin/libllama.so", "libllama.so.0"),
                                           testing::file_item("build/bin/libllama.so.0", "lib"),
                                           testing::file_item("build/bin/llama-server", "server", 0755)});
  ASSERT_TRUE(extract_engine_archive(dir / "a.tar.gz", dir / "stage"));
  EXPECT_EQ(names_in(dir / "stage" / "build" / "bin"),
            (std::vector<std::string>{"libllama.so", "libllama.so.0", "llama-server"}));
  // The message says archive, not extracted engine: this link is refused during extraction, before
  // the tree check runs.
  testing::write_tar_gz(dir / "b.tar.gz", {testing::link_item("x", "../x")});
  EXPECT_EQ(message(extract_engine_archive(dir / "b.tar.gz", dir / "stage2")),
            "engine_integrity: archive contains a symbolic link");
}

class InstallEngineFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"llama-server", "libggml-vulkan.so", "libllama.so.0", "LICENSE-curl", "server-impl.so",
                             "llama-cli", "README.md", "mtmd-impl.so"}) {
      write_text(source() / name, name);
    }
    // Not executable at the source, so the 0755 seen after the install must come from
    // fill_incoming.
    fs::permissions(source() / "llama-server", fs::perms(0644), fs::perm_options::replace);
    write_text(source() / "nested" / "libother.so", "nested");
  }
  fs::path source() const { return dir_ / "stage" / "build" / "bin"; }
  fs::path install() const { return dir_ / "profile" / "engine"; }
  TempDir dir_;
};

TEST_F(InstallEngineFilesTest, CopiesByTheRuleAndWritesTheLabel) {
  // If the leftover folder were not emptied first, stale.so would appear in the installed list
  // below.
  write_text(dir_ / "profile" / ".engine.incoming" / "stale.so", "left over");
  ASSERT_TRUE(install_engine_files(source(), install(), "b11905-vulkan-linux-x64"));
  EXPECT_EQ(names_in(install()), (std::vector<std::string>{"LICENSE-curl", "VERSION", "libggml-vulkan.so",
                                                           "libllama.so.0", "llama-server", "server-impl.so"}));
  EXPECT_EQ(read_text(install() / "VERSION"), "b11905-vulkan-linux-x64\n");
  EXPECT_EQ(fs::status(install() / "llama-server").permissions(), fs::perms(0755));
  EXPECT_EQ(names_in(dir_ / "profile"), std::vector<std::string>{"engine"});
}

TEST_F(InstallEngineFilesTest, SwapsOverTheEarlierBuildOrPutsItBack) {
  write_text(install() / "old.so", "old build");
  ASSERT_TRUE(install_engine_files(source(), install(), "new"));
  EXPECT_FALSE(fs::exists(install() / "old.so"));
  EXPECT_EQ(read_text(install() / "VERSION"), "new\n");

  // The incoming folder cannot take the installed one's place: the earlier
  // build comes back and nothing else is left.
  int calls = 0;
  const FolderRename second_fails = [&](const fs::path& from, const fs::path& to) {
    // Call 1 moves the installed folder to the backup, call 2 is the incoming folder taking its
    // place and fails, call 3 brings the backup back.
    if (++calls == 2) return std::make_error_code(std::errc::permission_denied);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  EXPECT_EQ(message(install_engine_files(source(), install(), "newer", second_fails)),
            "engine_integrity: could not replace the engine: Permission denied");
  EXPECT_EQ(read_text(install() / "VERSION"), "new\n");
  EXPECT_EQ(names_in(dir_ / "profile"), std::vector<std::string>{"engine"});

  // The installed build cannot be moved aside: it stays untouched.
  const FolderRename refuse = [](const fs::path&, const fs::path&) {
    // Fails on call 1 already, so only the incoming folder has to be cleaned up.
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  EXPECT_EQ(message(install_engine_files(source(), install(), "newer", refuse)),
            "engine_integrity: could not preserve the installed engine");
  EXPECT_EQ(read_text(install() / "VERSION"), "new\n");
  EXPECT_EQ(names_in(dir_ / "profile"), std::vector<std::string>{"engine"});
}

TEST_F(InstallEngineFilesTest, RefusesASourceWithoutTheServer) {
  fs::remove(source() / "llama-server");
  EXPECT_EQ(message(install_engine_files(source(), install(), "x")),
            "engine_integrity: replacement engine is missing llama-server");
  EXPECT_FALSE(fs::exists(dir_ / "profile" / ".engine.incoming"));
  // The name is checked before the source is read, so the missing server does not decide this
  // error.
  EXPECT_EQ(message(install_engine_files(source(), "/", "x")), "engine directory has no name");
}

}  // namespace
}  // namespace zedevared_uzo::models
