/*
 * Runs the built program headless on prepared test profiles and checks what setup leaves on disk.
 * Each test fills a data folder, calls run_in_profile, then reads the exit code, the diagnostic
 * file and the database. The cases are a profile without a database, an encrypted database whose
 * key is gone, and a plaintext database.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "db/database.h"
#include "support/run_program.h"
#include "support/test_profile.h"

namespace zedevared_uzo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::run_program;
using testing::TempDir;

// Runs a copy of the program from a folder without an engine beside it, in a
// test profile, until it has finished setup, then stops it.
testing::ProgramResult run_in_profile(const fs::path& data, const fs::path& home) {
  // Static, so the tests of one process share a single copy of the binary; the folder must outlive
  // each run.
  static TempDir bin;
  const fs::path copy = bin / "rizuzavov";
  if (!fs::exists(copy)) fs::copy_file(RZ_APP_BINARY, copy);
  return run_program(copy.string(), {"--headless"},
                     {{"SORVI_PROFILE", "test"},
                      {"SORVI_DATA_DIR", data.string()},
                      {"HOME", home.string()},
                      {"XDG_DATA_HOME", (home / "share").string()}},
                     data / "logs" / "diagnostic.txt");
}

TEST(SetupProgramTest, EmptyProfileGetsKeyEncryptedDatabaseAndDiagnostic) {
  TempDir home;
  TempDir data;
  // The two names probe the model count expected below: the upper-case extension counts, the
  // unfinished ".part" file does not, which gives models_visible=1.
  testing::write_text(data / "models" / "a.GGUF", "x");
  testing::write_text(data / "models" / "b.gguf.part", "x");
  const auto r = run_in_profile(data.path(), home.path());
  EXPECT_EQ(r.exit_code, 0) << r.std_err;
  EXPECT_TRUE(fs::exists(data / "config" / "db-key.dpapi"));
  // A plaintext SQLite file begins with these 15 characters, so their absence shows that the
  // header is encrypted too.
  EXPECT_NE(read_text(data / "rizuzavov.db").substr(0, 15), "SQLite format 3");
  const std::string diagnostic = read_text(data / "logs" / "diagnostic.txt");
  EXPECT_TRUE(diagnostic.starts_with("version=0.1.1\nplatform=linux x86_64\n")) << diagnostic;
  // The newline on both sides of each needle makes it match a whole line, so a longer key or value
  // cannot pass.
  for (const char* line : {"\nengine_present=false\n", "\nmodels_visible=1\n", "\ndatabase_encrypted=true\n",
                           "\nprofile=test\n", "\nkey_store=linux-keyfile\n"}) {
    EXPECT_NE(diagnostic.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 12);
  EXPECT_FALSE(fs::exists(home / "share"));  // the production folder is never made
}

TEST(SetupProgramTest, EncryptedDatabaseWithoutItsKeyStopsStartUp) {
  TempDir home;
  TempDir data;
  ASSERT_EQ(run_in_profile(data.path(), home.path()).exit_code, 0);
  fs::remove(data / "config" / "db-key.dpapi");
  // The diagnostic file marks the end of setup, so the first run's file must go or it would pass
  // for the second run's.
  fs::remove(data / "logs" / "diagnostic.txt");
  const auto r = run_in_profile(data.path(), home.path());
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.std_err.find("the encryption key is missing, so the existing database was not opened or replaced"),
            std::string::npos)
      << r.std_err;
}

TEST(SetupProgramTest, PlaintextDatabaseOpensWithoutAKey) {
  TempDir home;
  TempDir data;
  {
    // The inner block closes the connection before the program opens the same file.
    auto plain = db::open_plaintext_database(data / "rizuzavov.db");
    ASSERT_TRUE(plain) << to_string(plain.error());
  }
  testing::write_text(data / "profile.json", "{\"profile\":\"test\"}\n");
  const auto r = run_in_profile(data.path(), home.path());
  EXPECT_EQ(r.exit_code, 0) << r.std_err;
  EXPECT_NE(read_text(data / "logs" / "diagnostic.txt").find("\ndatabase_encrypted=false\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "config" / "db-key.dpapi"));
}

}  // namespace
}  // namespace zedevared_uzo
