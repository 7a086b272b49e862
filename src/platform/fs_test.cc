/*
 * Checks the file helpers against real files in a temporary folder that each test makes for
 * itself. Most tests set up files, make one call, then read back content, mode bits or the names
 * left over, so they pin what a later reader would see rather than how the helper works inside.
 * Two tests install a fault object in an inner block, and the block's end removes it before the
 * results are examined.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/unique_fd.h"
#include "support/fs_faults.h"
#include "support/log_capture.h"
#include "support/test_profile.h"

namespace zedevared_uzo::platform {
namespace {

using zedevared_uzo::testing::read_text;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

// The mode comes from the temporary that is renamed into place, created as 0600, and not from the
// file it replaces. The old text is the longer one, so leftover bytes from an overwrite in place
// would show.
TEST(DurableWriteTest, ReplacesWholeFileWithPrivateMode) {
  TempDir dir;
  const auto path = dir / "profile.json";
  write_text(path, "old contents that are longer");
  ASSERT_TRUE(durable_write(path, "{\"profile\":\"test\"}\n"));
  EXPECT_EQ(read_text(path), "{\"profile\":\"test\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // The temporary is made in the target's own folder, so a missing folder already fails at the
  // open.
  EXPECT_FALSE(durable_write(dir / "missing-dir" / "x", "y"));
  // The temporary has a short name of its own: a name as long as the file
  // system takes is written too.
  const auto longest = longest_file_name(dir.path());
  ASSERT_TRUE(longest);
  // With a limit of 255, for example, this name is 255 characters long, and a temporary built by
  // adding a suffix to it could not be created.
  const fs::path at_limit = dir / std::string(*longest, 'n');
  ASSERT_TRUE(durable_write(at_limit, "full length"));
  EXPECT_EQ(read_text(at_limit), "full length");
  EXPECT_FALSE(longest_file_name(dir / "missing-dir"));
}

// Once the rename has happened the new file is what readers see: a folder
// that cannot be flushed afterwards is a warning, not a failed write.
TEST(DurableWriteTest, AFolderThatCannotBeFlushedAfterTheRenameIsAWarning) {
  TempDir dir;
  testing::LogCapture log;
  {
    testing::FolderSyncFails faults;
    EXPECT_TRUE(durable_write(dir / "a.json", "one"));
    // This variant takes its temporary's path from the caller; the rename consumes it, which is
    // why b.json.tmp must be gone below.
    EXPECT_TRUE(durable_write_via(dir / "b.json", dir / "b.json.tmp", "two"));
  }
  EXPECT_EQ(read_text(dir / "a.json"), "one");
  EXPECT_EQ(read_text(dir / "b.json"), "two");
  EXPECT_FALSE(fs::exists(dir / "b.json.tmp"));
  for (const char* name : {"a.json", "b.json"}) {
    // The text is matched only up to the colon, since what follows is the system's error. The full
    // path in it proves that both calls warned, not just one.
    EXPECT_NE(log.text().find(fmt::format("[warning] {} was written, but its folder could not be flushed: ",
                                          (dir / name).string())),
              std::string::npos)
        << log.text();
  }
}

// Eight failed reads in a row end a listing, and a good entry resets that count, so two bad names
// among good ones must cost only themselves. The folder d is expected too, because names are
// listed whatever their type.
TEST(ListEntryNamesTest, SkipsAnEntryThatCannotBeReadAndGoesOn) {
  TempDir dir;
  for (const char* name : {"a", "bad-1", "b", "bad-2", "c"}) write_text(dir / name, "x");
  fs::create_directories(dir / "d");
  std::optional<std::vector<std::string>> names;
  {
    testing::UnreadableEntries faults("bad-");
    names = list_entry_names(dir.path());
  }
  ASSERT_TRUE(names);
  // The order in which a folder yields its entries is not fixed, so the names are sorted before
  // comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c", "d"}));
  // A folder that cannot be opened gives no value at all, which differs from the empty list of an
  // empty folder.
  EXPECT_FALSE(list_entry_names(dir / "missing"));
}

TEST(DurableRenameTest, ReplacesTheTargetOrFailsLeavingBothAlone) {
  TempDir dir;
  write_text(dir / "m.gguf.part", "new");
  write_text(dir / "m.gguf", "old");
  ASSERT_TRUE(durable_rename(dir / "m.gguf.part", dir / "m.gguf"));
  EXPECT_EQ(read_text(dir / "m.gguf"), "new");
  EXPECT_FALSE(fs::exists(dir / "m.gguf.part"));

  // A missing source fails at its sync; a folder in the way fails the rename.
  const auto missing = durable_rename(dir / "missing", dir / "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().as<AppError::Io>(), nullptr);
  write_text(dir / "n.part", "data");
  // A regular file cannot be renamed onto a folder, so this source passes its sync and then fails
  // at the rename.
  write_text(dir / "taken" / "inside", "");
  const auto blocked = durable_rename(dir / "n.part", dir / "taken");
  ASSERT_FALSE(blocked);
  // Position 0 means the message starts with this text: the rename step failed, not the sync, and
  // the path named is the source.
  EXPECT_EQ(to_string(blocked.error()).find("io: rename " + (dir / "n.part").string()), 0u)
      << to_string(blocked.error());
  EXPECT_EQ(read_text(dir / "n.part"), "data");
  EXPECT_EQ(read_text(dir / "taken" / "inside"), "");
}

TEST(RemovePathIfPresentTest, ZeroesEveryByteBeforeDeleting) {
  TempDir dir;
  // That is 2097152 + 20000 = 2117152 bytes: two full blocks of 1 MiB and a last one of 20000.
  const auto path = dir / "sorvi-snapshot.db";
  // Longer than two of the blocks the zeros are written in, with a tail.
  const size_t size = (2u << 20) + 20000;
  write_text(path, std::string(size, 'k'));
  // An open descriptor keeps the removed file readable without adding a link.
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  ASSERT_TRUE(remove_path_if_present(path));
  EXPECT_FALSE(fs::exists(path));
  // One byte more than the file holds, so a read that returns exactly the size also shows that
  // zeroing did not lengthen the file.
  std::string seen(size + 1, 'x');
  ASSERT_EQ(::pread(reader.get(), seen.data(), seen.size(), 0), static_cast<ssize_t>(size));
  seen.resize(size);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 2 MiB.
  EXPECT_TRUE(seen == std::string(size, '\0'));
  EXPECT_TRUE(remove_path_if_present(dir / "never-there"));
}

TEST(RemovePathIfPresentTest, AFileWithOtherHardLinksIsOnlyUnlinked) {
  TempDir dir;
  const auto path = dir / "sorvi-snapshot.db";
  write_text(path, std::string(20000, 'k'));
  const auto witness = dir / "witness";
  // The second name raises the link count to 2, so the zeroing step is skipped and only this name
  // goes.
  fs::create_hard_link(path, witness);
  ASSERT_TRUE(remove_path_if_present(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(read_text(witness) == std::string(20000, 'k'));
}

TEST(RemovePathIfPresentTest, NeverZeroesThroughASymbolicLink) {
  TempDir dir;
  const auto target = dir / "precious.db";
  write_text(target, "keep me");
  const auto link = dir / "sorvi-backup.partial";
  fs::create_symlink(target, link);
  ASSERT_TRUE(remove_path_if_present(link));
  // symlink_status looks at the link itself; a plain exists would follow it and report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(read_text(target), "keep me");
  EXPECT_TRUE(platform::is_symlink(dir / "x") == false);
}

TEST(RollbackMovesTest, LastMoveFirstAndSkipsMissing) {
  TempDir dir;
  write_text(dir / "a.aside", "a");
  write_text(dir / "c.aside", "c");
  // Two moves of the same live path: undone last first, the first move's
  // aside is the one that ends up live.
  write_text(dir / "d.first", "first");
  write_text(dir / "d.second", "second");
  // Undone from the end: d.second becomes d, c returns, b has no aside and its failed rename is
  // ignored, a returns, and last d.first replaces the d that came from d.second.
  rollback_moves({{dir / "d", dir / "d.first"},
                  {dir / "a", dir / "a.aside"},
                  {dir / "b", dir / "b.aside"},
                  {dir / "c", dir / "c.aside"},
                  {dir / "d", dir / "d.second"}});
  EXPECT_EQ(read_text(dir / "a"), "a");
  EXPECT_EQ(read_text(dir / "c"), "c");
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_EQ(read_text(dir / "d"), "first");
  EXPECT_FALSE(fs::exists(dir / "d.first"));
  EXPECT_FALSE(fs::exists(dir / "d.second"));
}

TEST(FsTest, PlainFileAndPrivateDirectories) {
  TempDir dir;
  write_text(dir / "f", "x");
  fs::create_symlink(dir / "f", dir / "l");
  EXPECT_TRUE(is_plain_file(dir / "f"));
  // The link leads to a regular file, so the type check that follows links passes; the separate
  // symlink check is what refuses it.
  EXPECT_FALSE(is_plain_file(dir / "l"));
  EXPECT_TRUE(platform::is_symlink(dir / "l"));
  EXPECT_FALSE(is_plain_file(dir.path()));
  // Neither level exists yet, so the call first makes a for itself and then b inside it.
  ASSERT_TRUE(create_private_directories(dir / "a" / "b"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace zedevared_uzo::platform
