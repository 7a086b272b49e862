/*
 * Checks the start-up work on real files: leftover clean-up, profile preparation and one-time
 * publication of the profile. The clean-up tests lay out a profile in a temporary directory, plant
 * leftovers next to near-miss names and symbolic links, run startup_cleanup and then compare which
 * entries remain. The preparation tests call prepare_profile on a root and look at the
 * directories, the marker file and the overrides it leaves, or at the error it returns. The
 * publication test is judged by the text a child process prints.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "models/import.h"
#include "support/fs_faults.h"
#include "support/test_profile.h"

namespace zedevared_uzo::app {
namespace {

namespace fs = std::filesystem;
using profile::ProfileKind;
using profile::ProfilePaths;
using zedevared_uzo::testing::read_text;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

TEST(StartupCleanupTest, RemovesOnlyLeftoversOfBackupAndRestore) {
  TempDir tmp;
  const ProfilePaths paths = ProfilePaths::for_root(tmp.path(), ProfileKind::kTest);
  const fs::path c = paths.caches;
  write_text(c / "restore-123" / "inner" / "rizuzavov.db", "x");
  fs::create_directories(c / "rizuzavov.db.before-restore");
  // The name ends in .db.restore just as old.db.restore does, but it also carries
  // .db.before-restore and must be kept, so the ending alone cannot decide a removal.
  write_text(c / "x.db.before-restore.db.restore", "keep");
  write_text(c / "old.db.restore", "plain");
  write_text(c / "sorvi-backup.partial", "plain");
  write_text(c / "sorvi-snapshot.db", "plain");
  // Guards against matching sorvi-snapshot.db as a mere prefix: with the extra .bak the file has
  // to stay.
  write_text(c / "sorvi-snapshot.db.bak", "keep");
  write_text(c / "update-Xy12Ab" / "update-archive", "partial");
  write_text(tmp / "elsewhere" / "restore-9" / "f", "keep");
  // The link's own name looks like a restore folder. Following it would delete the file f in
  // elsewhere, so both the link and what lies behind it must survive.
  fs::create_symlink(tmp / "elsewhere" / "restore-9", c / "restore-9");
  write_text(tmp / "target.db", "precious");
  fs::create_symlink(tmp / "target.db", c / "linked.db.restore");
  // In the profile root: leftovers, a link named like one, and an aside that stays.
  write_text(tmp / "rizuzavov.db.restore", "plain");
  write_text(tmp / "sorvi-backup.partial", "plain");
  fs::create_symlink(tmp / "target.db", tmp / "sorvi-snapshot.db");
  write_text(tmp / "rizuzavov.db.before-restore", "aside");
  write_text(tmp / "rizuzavov.db.before-restore-wal", "aside");
  // A file named restore-123 (not a directory) stays.
  write_text(c / "restore-file", "x");
  fs::rename(c / "restore-file", c / "restore-7");

  startup_cleanup(paths);

  for (const char* gone :
       {"restore-123", "old.db.restore", "sorvi-backup.partial", "sorvi-snapshot.db", "update-Xy12Ab"}) {
    // symlink_status looks at the entry itself. A plain exists on the path would follow a link and
    // report a dangling one as missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c / gone))) << gone;
  }
  for (const char* kept : {"rizuzavov.db.before-restore", "x.db.before-restore.db.restore", "sorvi-snapshot.db.bak",
                           "restore-7", "restore-9", "linked.db.restore"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(c / kept))) << kept;
  }
  // Surviving links are not enough: these reads use the real paths to show that nothing behind the
  // links was zeroed or deleted.
  EXPECT_EQ(read_text(tmp / "elsewhere" / "restore-9" / "f"), "keep");
  EXPECT_EQ(read_text(tmp / "target.db"), "precious");
  EXPECT_FALSE(fs::exists(tmp / "rizuzavov.db.restore"));
  EXPECT_FALSE(fs::exists(tmp / "sorvi-backup.partial"));
  EXPECT_TRUE(fs::is_symlink(tmp / "sorvi-snapshot.db"));
  EXPECT_TRUE(fs::exists(tmp / "rizuzavov.db.before-restore"));
  EXPECT_TRUE(fs::exists(tmp / "rizuzavov.db.before-restore-wal"));
}

TEST(StartupCleanupTest, PlaintextStagingIsRemovedFromCachesAndProductionTemporaryFolder) {
  TempDir tmp;
  const fs::path temp = tmp / "tmp";
  write_text(temp / "sorvi-restore-1-0000000a" / "rizuzavov.db", "every conversation");
  write_text(temp / "sorvi-backup-1-0000000b" / "sorvi-snapshot.db", "every conversation");
  write_text(tmp / "elsewhere" / "f", "keep");
  fs::create_symlink(tmp / "elsewhere", temp / "sorvi-restore-2-0000000c");
  write_text(temp / "other-folder" / "f", "keep");
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied into a string before setenv runs, because changing the environment may invalidate the
  // pointer getenv returned. After that, old_tmpdir is only compared with null.
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", temp.c_str(), 1);

  // A test profile leaves the temporary folder alone; its caches are cleaned.
  const ProfilePaths test = ProfilePaths::for_root(tmp / "test", ProfileKind::kTest);
  write_text(test.caches / "sorvi-restore-3-0000000d" / "rizuzavov.db", "plain");
  write_text(test.caches / "sorvi-backup-3-0000000e" / "sorvi-snapshot.db", "plain");
  // The test profile has to go first: the production run below removes the same sorvi-restore-1
  // folder whose survival is checked here.
  startup_cleanup(test);
  EXPECT_TRUE(fs::is_empty(test.caches));
  EXPECT_TRUE(fs::exists(temp / "sorvi-restore-1-0000000a"));

  startup_cleanup(ProfilePaths::for_root(tmp / "prod", ProfileKind::kProduction));
  // The environment belongs to the whole process, so it is put back before the checks. A variable
  // that was not set is unset again, since an empty value would still leave it defined.
  if (old_tmpdir != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_FALSE(fs::exists(temp / "sorvi-restore-1-0000000a"));
  EXPECT_FALSE(fs::exists(temp / "sorvi-backup-1-0000000b"));
  EXPECT_TRUE(fs::is_symlink(temp / "sorvi-restore-2-0000000c"));
  EXPECT_EQ(read_text(tmp / "elsewhere" / "f"), "keep");
  EXPECT_EQ(read_text(temp / "other-folder" / "f"), "keep");
}

// A model import cut short leaves a full-size copy that no scan lists: the
// next start removes it, and nothing else of the model folder. A folder
// entry that cannot be read does not end the clean-up of the others.
TEST(StartupCleanupTest, RemovesImportLeftoversAndSkipsUnreadableEntries) {
  TempDir tmp;
  const ProfilePaths paths = ProfilePaths::for_root(tmp.path(), ProfileKind::kTest);
  const fs::path m = paths.models;
  write_text(m / "my-model.gguf.import-3141592653-0", std::string(4096, 'w'));
  write_text(m / "other.gguf.import-1-7", "w");
  // Nothing precedes the marker here, yet the file counts as a leftover. By contrast,
  // notes.import-1-1 has a stem without .gguf and stays.
  write_text(m / ".import-2718281828-3", "w");
  write_text(m / "kept.gguf", "model");
  write_text(m / "kept.gguf.part", "part");
  write_text(m / "notes.import-1-1", "keep");
  // An imported model whose own name holds the import's marker stays; the
  // leftover of its own import goes.
  const std::string imported = models::import_model_key("notes.gguf.import-2.gguf") + ".gguf";
  // Pins the form of the key, in which the inner .gguf becomes @gguf, because the name lists below
  // spell it out literally. If the form changes, the test stops here instead of failing later on
  // names that were never created.
  ASSERT_EQ(imported, "custom-notes.gguf.import-2@gguf.gguf");
  write_text(m / imported, "model");
  write_text(m / (imported + ".part"), "part");
  // The marker occurs twice in this name, and only the last one is followed by two numbers, 7-0. A
  // match on the first .gguf.import- would also take the imported model and its .part file.
  write_text(m / (imported + ".import-7-0"), "w");
  write_text(tmp / "outside.gguf", "keep");
  // Unlike the links in caches, a link with a leftover's name is itself removed here, while its
  // target keeps its content. A directory named the same way stays.
  fs::create_symlink(tmp / "outside.gguf", m / "linked.gguf.import-1-2");
  fs::create_directories(m / "folder.gguf.import-1-3");
  write_text(m / "unreadable-entry", "x");
  write_text(paths.caches / "sorvi-snapshot.db", "plain");
  write_text(paths.caches / "unreadable-entry", "x");
  {
    // The prefix covers the entry planted in the model folder and the one in caches. The block
    // ends the fault object's life before the checks look at the folders.
    testing::UnreadableEntries faults("unreadable-");
    startup_cleanup(paths);
  }
  for (const char* gone : {"my-model.gguf.import-3141592653-0", "other.gguf.import-1-7", ".import-2718281828-3",
                           "linked.gguf.import-1-2", "custom-notes.gguf.import-2@gguf.gguf.import-7-0"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(m / gone))) << gone;
  }
  for (const char* kept : {"kept.gguf", "kept.gguf.part", "notes.import-1-1", "folder.gguf.import-1-3",
                           "custom-notes.gguf.import-2@gguf.gguf", "custom-notes.gguf.import-2@gguf.gguf.part"}) {
    EXPECT_TRUE(fs::exists(m / kept)) << kept;
  }
  EXPECT_EQ(read_text(tmp / "outside.gguf"), "keep");
  // Caches held an unreadable entry too, and the snapshot beside it must still go.
  EXPECT_FALSE(fs::exists(paths.caches / "sorvi-snapshot.db"));
}

// A file of this name is deleted from a real caches folder, so its survival shows that the
// clean-up does not look through a link standing in the folder's place.
TEST(StartupCleanupTest, LinkedCachesFolderIsNotListed) {
  TempDir tmp;
  write_text(tmp / "other" / "sorvi-snapshot.db", "keep");
  fs::create_directories(tmp / "p");
  fs::create_symlink(tmp / "other", tmp / "p" / "caches");
  startup_cleanup(ProfilePaths::for_root(tmp / "p", ProfileKind::kTest));
  EXPECT_EQ(read_text(tmp / "other" / "sorvi-snapshot.db"), "keep");
}

TEST(PrepareProfileTest, CreatesDirectoriesMarkerAndOverrides) {
  TempDir tmp;
  const ProfilePaths paths = ProfilePaths::for_root(tmp.path(), ProfileKind::kDevelopment);
  shell::DirectoryOverrides overrides;
  ASSERT_TRUE(prepare_profile(paths, overrides));
  for (const char* dir : {"config", "caches", "logs", "local", "documents", "models", "engine"}) {
    EXPECT_TRUE(fs::is_directory(tmp / dir)) << dir;
  }
  EXPECT_EQ(read_text(tmp / "profile.json"), "{\"profile\":\"development\"}\n");
  EXPECT_EQ(overrides.log, paths.logs);
  EXPECT_EQ(overrides.data, paths.data);

  // A second start leaves the marker as it is; a foreign marker is refused.
  write_text(tmp / "profile.json", "{ \"x\": 1, \"profile\":\"development\" }");
  // The marker is accepted despite its extra key and different spacing, so it is not compared as
  // text with the form written at first start. The read that follows shows it is not rewritten
  // either.
  ASSERT_TRUE(prepare_profile(paths, overrides));
  EXPECT_EQ(read_text(tmp / "profile.json"), "{ \"x\": 1, \"profile\":\"development\" }");
  write_text(tmp / "profile.json", "{\"profile\":\"production\"}\n");
  // The message names the kind that was asked for, development, and not the production found in
  // the marker.
  EXPECT_EQ(prepare_profile(paths, overrides).error(),
            "profile marker at " + (tmp / "profile.json").string() + " does not match development");
}

TEST(PrepareProfileTest, RefusesLinkedDirectories) {
  TempDir tmp;
  fs::create_directories(tmp / "p");
  fs::create_directories(tmp / "real-logs");
  fs::create_symlink(tmp / "real-logs", tmp / "p" / "logs");
  shell::DirectoryOverrides overrides;
  // The link leads to an existing directory and is refused all the same. The message gives the
  // path of the link, p/logs, not that of real-logs.
  EXPECT_EQ(prepare_profile(ProfilePaths::for_root(tmp / "p", ProfileKind::kDevelopment), overrides).error(),
            "refusing reparse point at " + (tmp / "p" / "logs").string() +
                "; a test profile cannot redirect into another directory");
}

// The profile is published once per process, and other tests of this binary
// publish theirs: the check runs in a fresh process of its own (the
// "threadsafe" style starts the binary again rather than forking this one).
TEST(PublishProfileTest, SetOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code and its stderr text are both matched. The bool results print as 1 and 0,
  // so the expected line means the second call was turned down and /first stayed published. _Exit
  // runs no destructors or exit handlers and need not flush streams, hence the fflush before it.
  EXPECT_EXIT(
      {
        const bool first = publish_profile(ProfilePaths::for_root("/first", ProfileKind::kTest));
        const bool second = publish_profile(ProfilePaths::for_root("/second", ProfileKind::kTest));
        const ProfilePaths* published = resolved_profile();
        std::fprintf(stderr, "first %d, second %d, root %s\n", first, second,
                     published != nullptr ? published->root.c_str() : "none");
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "first 1, second 0, root /first\n");
}

}  // namespace
}  // namespace zedevared_uzo::app
