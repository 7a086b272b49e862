#include "app/setup.h"

#include <gtest/gtest.h>

#include "support/command_harness.h"
#include "support/test_profile.h"

namespace zedevared_uzo::app {
namespace {

using zedevared_uzo::testing::read_text;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

TEST(SetupTest, CountsModelFilesTheWayTheDiagnosticDoes) {
  TempDir dir;
  write_text(dir / "a.GGUF", "x");
  write_text(dir / "b.gguf", "x");
  write_text(dir / "c.gguf.part", "x");
  std::filesystem::create_directories(dir / "d.gguf");
  std::filesystem::create_symlink(dir / "b.gguf", dir / "e.gguf");
  EXPECT_EQ(count_gguf_files(dir.path()), 3u);
  EXPECT_EQ(count_gguf_files(dir / "missing"), 0u);
}

TEST(SetupTest, InterruptedRestoreIsRolledBackOnlyWhenTheLiveDatabaseIsMissing) {
  TempDir dir;
  const auto db = dir / "rizuzavov.db";
  write_text(dir / "rizuzavov.db.before-restore", "main");
  write_text(dir / "rizuzavov.db.before-restore-wal", "wal");
  recover_interrupted_restore(db);
  EXPECT_EQ(read_text(db), "main");
  EXPECT_EQ(read_text(dir / "rizuzavov.db-wal"), "wal");
  EXPECT_FALSE(std::filesystem::exists(dir / "rizuzavov.db-shm"));

  write_text(dir / "rizuzavov.db.before-restore", "older");
  recover_interrupted_restore(db);
  EXPECT_EQ(read_text(db), "main");
  EXPECT_TRUE(std::filesystem::exists(dir / "rizuzavov.db.before-restore"));
}

TEST(SetupTest, DiagnosticHasTwelveLines) {
  Diagnostic d{"linux x86_64", "CPU", 1, 2, "STANDARD", "cpu", false, 3, true, "test", "linux-keyfile"};
  EXPECT_EQ(format_diagnostic(d),
            "version=0.1.1\nplatform=linux x86_64\ncpu=CPU\nram_bytes=1\navailable_ram_bytes=2\n"
            "memory_profile=STANDARD\npreferred_engine=cpu\nengine_present=false\nmodels_visible=3\n"
            "database_encrypted=true\nprofile=test\nkey_store=linux-keyfile\n");
}

TEST(SetupTest, NewTestProfileGetsKeyAndEncryptedDatabase) {
  CommandHarness h({});
  EXPECT_TRUE(h.state().database_encrypted);
  EXPECT_TRUE(std::filesystem::exists(h.paths().config / "db-key.dpapi"));
  EXPECT_NE(read_text(h.paths().database).substr(0, 15), "SQLite format 3");
  EXPECT_TRUE(h.state().tools.empty());
}

TEST(SetupTest, EncryptedDatabaseWithoutKeyStopsStartUp) {
  TempDir dir;
  {
    CommandHarness h({});
    std::filesystem::copy(h.paths().database, dir / "rizuzavov.db");
  }
  EXPECT_THROW(CommandHarness({},
                              [&](const std::filesystem::path& root) {
                                std::filesystem::copy(dir / "rizuzavov.db", root / "rizuzavov.db");
                              }),
               std::runtime_error);
}

}  // namespace
}  // namespace zedevared_uzo::app
