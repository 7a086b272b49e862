/*
 * Starts the built program under different profile settings and checks its exit code, its exact
 * error text and the folders it makes. The two refused starts get no file to wait for, since the
 * program must end by itself; the accepted one runs until its diagnostic file appears and is then
 * stopped.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_program.h"
#include "support/test_profile.h"

namespace zedevared_uzo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::run_program;
using testing::TempDir;

TEST(ProgramStartTest, TestProfileWithoutDataDirFailsAndCreatesNothing) {
  TempDir home;
  // The upper-case "TEST" is still read as the test profile, as the message expected below shows.
  const auto r = run_program(RZ_APP_BINARY, {}, {{"SORVI_PROFILE", "TEST"}, {"HOME", home.path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.std_err, "Sorvi profile: test profile requires SORVI_DATA_DIR and will not fall back to production\n");
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(ProgramStartTest, EmptyTestDirectoryBecomesAProfileAndStopsOnSignal) {
  TempDir home;
  TempDir data;
  const auto r =
      run_program(RZ_APP_BINARY, {},
                  {{"SORVI_PROFILE", "test"}, {"SORVI_DATA_DIR", data.path().string()}, {"HOME", home.path().string()}},
                  data / "logs" / "diagnostic.txt");
  // Being stopped by the signal counts as a normal end, so the exit code is 0.
  EXPECT_EQ(r.exit_code, 0) << r.std_err;
  for (const char* dir : {"config", "caches", "logs", "local", "documents", "models", "engine"}) {
    EXPECT_TRUE(fs::is_directory(data / dir)) << dir;
  }
  EXPECT_EQ(read_text(data / "profile.json"), "{\"profile\":\"test\"}\n");
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(ProgramStartTest, UnknownProfileNameIsReported) {
  TempDir home;
  // The message shows the name after trimming and lower-casing: " Staging" is reported as
  // "staging".
  const auto r = run_program(RZ_APP_BINARY, {}, {{"SORVI_PROFILE", " Staging"}, {"HOME", home.path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.std_err, "Sorvi profile: SORVI_PROFILE must be production, development, or test (got staging)\n");
}

}  // namespace
}  // namespace zedevared_uzo
