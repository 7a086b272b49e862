/*
 * Exercises start-up with real files in temporary folders, comparing exact error texts, file
 * contents and which files exist afterwards. The guard tests call the setup functions directly and
 * check that a refused profile leaves no database behind, while the key and encryption tests start
 * a whole application state through CommandHarness. Two things are shared by the whole process:
 * the published profile, which can be set once and is never cleared, and the environment
 * variables, which ScopedVariable puts back at the end of each scope. Tests therefore read the
 * published profile back instead of assuming that it is their own.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "app/startup.h"
#include "shell/shell.h"
#include "support/command_harness.h"
#include "support/fs_faults.h"
#include "support/test_profile.h"
#include "support/test_values.h"

namespace zedevared_uzo::app {
namespace {

using zedevared_uzo::testing::read_text;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

// A shell that only resolves paths: enough for setup's guards.
class PathsOnlyShell final : public shell::Shell {
 public:
  explicit PathsOnlyShell(const shell::Context& context) : paths_(context) {}
  const shell::PathResolver& paths() const override { return paths_; }
  // The task is dropped, not queued, so this shell only suits setup calls that return before they
  // depend on posted work.
  void post(std::function<void()>) override {}
  void request_exit(int) override {}
  void register_service(std::string, shell::ServiceHandler) override {}

 private:
  shell::PathResolver paths_;
};

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Nested scopes on the same variable unwind in reverse order, so each one restores what the
  // scope around it had set.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  // Empty when the variable was not set at all, which is different from being set to an empty
  // string; the destructor then unsets it again.
  std::optional<std::string> old_;
};

TEST(SetupTest, RefusesAnUnresolvedProfileAndAShellThatDisagreesWithIt) {
  TempDir dir;
  shell::Context context;
  context.identifier = std::string(profile::kAppIdentifier);
  // The shell's data directory is deliberately different from the data directory of the published
  // profile, which is what the second half of the test needs.
  context.overrides.data = dir / "shell-data";
  std::filesystem::create_directories(dir / "shell-data");
  PathsOnlyShell shell(context);
  // publish_profile succeeds only once per process, so the unresolved case can be checked only if
  // nothing has published a profile yet. The mismatch check below works either way.
  if (resolved_profile() == nullptr) {
    auto unresolved = setup_application(shell, {});
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(to_string(unresolved.error()), "application profile was not resolved before startup");
    publish_profile(profile::ProfilePaths::for_root(dir / "profile", profile::ProfileKind::kTest));
  }
  const profile::ProfilePaths& paths = *resolved_profile();
  auto mismatch = setup_application(shell, {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(to_string(mismatch.error()),
            fmt::format("RizuzAvov data directory {} does not match the resolved {} profile {}",
                        (dir / "shell-data").string(), paths.name, paths.data.string()));
  // The mismatch has to be found before the database is opened, or a refused start would already
  // have created the file.
  EXPECT_FALSE(std::filesystem::exists(paths.database));
}

TEST(SetupTest, ATestProfileNeverOpensADatabaseInsideTheProductionProfile) {
  TempDir home;
  const auto production = home / "share" / std::string(profile::kAppIdentifier);
  {
    // Moves the production profile to share/<identifier> under the temporary folder, so the root
    // "inner" below really lies inside it and the user's own data is not involved.
    ScopedVariable data_home("XDG_DATA_HOME", (home / "share").c_str());
    auto inside = build_app_state(profile::ProfilePaths::for_root(production / "inner", profile::ProfileKind::kTest),
                                  {.background_tasks = false});
    ASSERT_FALSE(inside);
    EXPECT_EQ(to_string(inside.error()), "refusing to open a database inside the production profile");
    EXPECT_FALSE(std::filesystem::exists(production / "inner" / "rizuzavov.db"));
  }
  {
    ScopedVariable data_home("XDG_DATA_HOME", nullptr);
    // With both variables gone the data directory cannot be worked out, so setup cannot tell
    // whether the root lies inside production and refuses. A development profile is used here,
    // which shows that the guard is not limited to test profiles.
    ScopedVariable no_home("HOME", nullptr);
    auto unknown = build_app_state(profile::ProfilePaths::for_root(home / "test", profile::ProfileKind::kDevelopment),
                                   {.background_tasks = false});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(to_string(unknown.error()),
              "the operating system data directory is unavailable; refusing to guess a profile");
  }
}

TEST(SetupTest, CountsModelFilesTheWayTheDiagnosticDoes) {
  TempDir dir;
  write_text(dir / "a.GGUF", "x");
  write_text(dir / "b.gguf", "x");
  write_text(dir / "c.gguf.part", "x");
  std::filesystem::create_directories(dir / "d.gguf");
  std::filesystem::create_symlink(dir / "b.gguf", dir / "e.gguf");
  // The three are a.GGUF, b.gguf and the directory d.gguf, since entries are counted by extension
  // and not by type. c.gguf.part has the extension "part", and e.gguf is a link.
  EXPECT_EQ(count_gguf_files(dir.path()), 3u);
  EXPECT_EQ(count_gguf_files(dir / "missing"), 0u);
  // An entry that cannot be read is skipped; the rest still count.
  write_text(dir / "unreadable.gguf", "x");
  zedevared_uzo::testing::UnreadableEntries faults("unreadable");
  // A readable fourth entry would make this 4; staying at 3 shows that the bad entry is left out
  // without ending the listing.
  EXPECT_EQ(count_gguf_files(dir.path()), 3u);
}

TEST(SetupTest, InterruptedRestoreIsRolledBackOnlyWhenTheLiveDatabaseIsMissing) {
  TempDir dir;
  const auto db = dir / "rizuzavov.db";
  write_text(dir / "rizuzavov.db.before-restore", "main");
  write_text(dir / "rizuzavov.db.before-restore-wal", "wal");
  recover_interrupted_restore(db);
  EXPECT_EQ(read_text(db), "main");
  EXPECT_EQ(read_text(dir / "rizuzavov.db-wal"), "wal");
  // No "-shm" file was set aside, so none may appear: only the aside files that exist are moved
  // back.
  EXPECT_FALSE(std::filesystem::exists(dir / "rizuzavov.db-shm"));

  write_text(dir / "rizuzavov.db.before-restore", "older");
  // Both files now exist and no key reader is given, so the live "main" must survive and the aside
  // file must stay where it is.
  recover_interrupted_restore(db);
  EXPECT_EQ(read_text(db), "main");
  EXPECT_TRUE(std::filesystem::exists(dir / "rizuzavov.db.before-restore"));
}

TEST(SetupTest, RestoreStoppedAfterItsSwapKeepsTheAsideAsSafetyCopyOnlyWhenTheLiveDatabaseOpens) {
  TempDir dir;
  const auto db = dir / "rizuzavov.db";
  const auto key = [] { return std::optional(zedevared_uzo::testing::key_of(0x5a)); };
  write_text(dir / "rizuzavov.db.before-restore", "previous");
  write_text(dir / "rizuzavov.db.before-restore-wal", "previous log");
  // A live file that does not open with the key: nothing is moved.
  write_text(db, "not a database");
  recover_interrupted_restore(db, key);
  EXPECT_EQ(read_text(dir / "rizuzavov.db.before-restore"), "previous");
  EXPECT_EQ(read_text(db), "not a database");

  std::filesystem::remove(db);
  // The live file was just removed, so this call creates a new database under the same key that
  // the reader returns.
  ASSERT_TRUE(db::open_encrypted_database(db, zedevared_uzo::testing::key_of(0x5a)));
  write_text(dir / "rizuzavov.db.safety-copy", "older safety copy");
  recover_interrupted_restore(db, key);
  EXPECT_FALSE(std::filesystem::exists(dir / "rizuzavov.db.before-restore"));
  EXPECT_FALSE(std::filesystem::exists(dir / "rizuzavov.db.before-restore-wal"));
  // The aside file replaces the older safety copy, and its "-wal" file moves along with it so that
  // the pair stays together.
  EXPECT_EQ(read_text(dir / "rizuzavov.db.safety-copy"), "previous");
  EXPECT_EQ(read_text(dir / "rizuzavov.db.safety-copy-wal"), "previous log");
  EXPECT_TRUE(db::open_encrypted_database(db, zedevared_uzo::testing::key_of(0x5a)));
}

TEST(SetupTest, DiagnosticHasTwelveLines) {
  // The values are positional, so they must follow the field order of Diagnostic. The two memory
  // sizes differ (1 and 2), so swapping them would show. The struct has eleven fields; the twelfth
  // line, the version, does not come from it.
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
  // An unencrypted SQLite file starts with these 15 characters followed by a zero byte, so any
  // other start shows that the header is not in plaintext.
  EXPECT_NE(read_text(h.paths().database).substr(0, 15), "SQLite format 3");
  EXPECT_TRUE(h.state().tools.empty());
}

TEST(SetupTest, EncryptedDatabaseWithoutKeyStopsStartUp) {
  TempDir dir;
  {
    CommandHarness h({});
    // Only the database is copied, not its key, and it goes to a folder that outlives the first
    // harness.
    std::filesystem::copy(h.paths().database, dir / "rizuzavov.db");
  }
  EXPECT_THROW(CommandHarness({},
                              [&](const std::filesystem::path& root) {
                                // Places the foreign database in the new profile's root, where
                                // start-up finds an encrypted file with no key to match and must
                                // fail rather than carry on.
                                std::filesystem::copy(dir / "rizuzavov.db", root / "rizuzavov.db");
                              }),
               std::runtime_error);
}

TEST(SetupTest, TestWebRoutesAreReadOnlyInTheTestProfile) {
  using profile::ProfileKind;
  ScopedVariable routes("SORVI_TEST_WEB_ROUTES", "ca=/tmp/ca.pem;8.8.8.8:443->5555;example.org=8.8.8.8");
  for (const ProfileKind kind : {ProfileKind::kProduction, ProfileKind::kDevelopment}) {
    auto env = web_fetch_env(kind);
    ASSERT_TRUE(env);
    EXPECT_FALSE(env->loopback_only);
    EXPECT_TRUE(env->reroute.empty());
    EXPECT_EQ(env->ca_file, "");
    // Checks only that a resolver is set; it is not called, so the test does no lookup on the
    // network.
    EXPECT_TRUE(env->resolve);  // the system's
  }
  auto test = web_fetch_env(ProfileKind::kTest);
  ASSERT_TRUE(test);
  EXPECT_TRUE(test->loopback_only);
  EXPECT_EQ(test->reroute, (std::map<std::string, int>{{"8.8.8.8:443", 5555}}));
  EXPECT_EQ(test->ca_file, "/tmp/ca.pem");
  const auto found = test->resolve("example.org");
  ASSERT_TRUE(found && found->size() == 1);
  EXPECT_EQ((*found)[0].text(), "8.8.8.8");
  // A host that is not in the routes fails to resolve instead of falling back to the system's
  // resolver.
  EXPECT_FALSE(test->resolve("elsewhere.org"));

  {
    ScopedVariable bad("SORVI_TEST_WEB_ROUTES", "8.8.8.8:443->not-a-port");
    EXPECT_FALSE(web_fetch_env(ProfileKind::kTest));
    // The same malformed value does no harm here, because a production profile does not read the
    // variable.
    EXPECT_TRUE(web_fetch_env(ProfileKind::kProduction));
  }
  // Unset in the test profile: nothing resolves and nothing leaves loopback.
  ScopedVariable unset("SORVI_TEST_WEB_ROUTES", nullptr);
  auto closed = web_fetch_env(ProfileKind::kTest);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->loopback_only);
  // The resolver itself is empty here, unlike above, where one exists but fails for unknown hosts.
  EXPECT_FALSE(closed->resolve);
}

}  // namespace
}  // namespace zedevared_uzo::app
