/*
 * Exercises the tree operations on real temporary folders, with sentinel files placed outside each
 * tree to show that nothing beyond it is read or changed. The cases cover links, bind mounts, a
 * folder replaced while the walk runs, hard links and names that are already taken. Most checks
 * look at what is left on disk, since the removal functions return nothing.
 */
#include "privacy/file_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/unique_fd.h"
#include "support/test_profile.h"

namespace zedevared_uzo::privacy {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(FileTreeTest, SizesCountFilesOnlyOnTheirOwnMount) {
  TempDir tmp;
  EXPECT_EQ(directory_size(tmp.path()), 0u);
  write_text(tmp / "a", "1");
  write_text(tmp / "d" / "b", "22");
  write_text(tmp / "d" / "e" / "c", "333");
  write_text(tmp / "..sentinel" / "big", std::string(1000, 'x'));
  // Had the walk followed this link, the 1000 bytes of the sentinel would show in the size.
  // Without it the sum is 2 bytes from b and 3 from c, thus 5.
  std::filesystem::create_directory_symlink(tmp / "..sentinel", tmp / "d" / "link");
  EXPECT_EQ(directory_size(tmp / "d"), 5u);
  std::filesystem::create_directory_symlink(tmp / "d", tmp / "root-link");
  EXPECT_EQ(directory_size(tmp / "root-link"), 0u);
  EXPECT_EQ(directory_size(tmp / "missing"), 0u);
  EXPECT_EQ(directory_size(tmp / "a"), 0u);

  std::filesystem::create_directory(tmp / "d" / "bound");
  // A bind mount within one filesystem keeps the device number, so here the mount id has to tell
  // the two apart. The checks above have already run when the test is skipped.
  if (::mount((tmp / "..sentinel").c_str(), (tmp / "d" / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "needs permission to bind-mount";
  }
  EXPECT_EQ(directory_size(tmp / "d"), 5u);
  clear_directory(tmp / "d");
  // Must be read before the unmount below, while the sentinel was still reachable through the tree
  // that was cleared.
  EXPECT_EQ(read_text(tmp / "..sentinel" / "big").size(), 1000u);
  ::umount2((tmp / "d" / "bound").c_str(), MNT_DETACH);
  EXPECT_FALSE(std::filesystem::exists(tmp / "d" / "b"));
}

TEST(FileTreeTest, FolderSwappedForALinkDuringTheWalkIsNotFollowed) {
  TempDir tmp;
  write_text(tmp / "sentinel" / "keep", "keep");
  const auto tree = tmp / "tree";
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    // Keeps swapping tree/x between a folder and a link to the sentinel.
    while (!stop) {
      std::error_code ec;
      std::filesystem::remove(tree / "x", ec);
      std::filesystem::create_directory(tree / "x", ec);
      std::filesystem::remove(tree / "x", ec);
      std::filesystem::create_directory_symlink(tmp / "sentinel", tree / "x", ec);
    }
  });
  // Many rounds give the swap a chance to land between listing an entry and opening it. Only the
  // sentinel is checked, because what remains in the tree depends on timing.
  for (int i = 0; i < 300; ++i) {
    write_text(tree / "f" / "g", "x");
    clear_directory(tree);
    remove_plaintext_tree(tree / "f");
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(read_text(tmp / "sentinel" / "keep"), "keep");
}

// A staged file that has other hard links is only unlinked: zeroing it would
// wipe the content under every other name too.
TEST(FileTreeTest, PlaintextRemovalOnlyUnlinksFilesWithOtherLinks) {
  TempDir tmp;
  write_text(tmp / "s" / "inner" / "plain", "secret");
  write_text(tmp / "precious", "keep me");
  std::filesystem::create_hard_link(tmp / "precious", tmp / "s" / "linked");
  // The file now has three names, two of them in the staging folder at different depths. The final
  // count of 1 shows that both were unlinked.
  std::filesystem::create_hard_link(tmp / "precious", tmp / "s" / "inner" / "linked");
  // An open descriptor keeps the removed file readable without adding a link.
  platform::UniqueFd plain(::open((tmp / "s" / "inner" / "plain").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(plain.get(), 0);
  remove_plaintext_tree(tmp / "s");
  EXPECT_FALSE(std::filesystem::exists(tmp / "s"));
  // One byte longer than the six of "secret", so a read of exactly 6 also proves that zeroing kept
  // the file's length.
  std::string seen(7, 'x');
  ASSERT_EQ(::pread(plain.get(), seen.data(), seen.size(), 0), 6);
  EXPECT_EQ(seen.substr(0, 6), std::string(6, '\0'));
  EXPECT_EQ(read_text(tmp / "precious"), "keep me");
  EXPECT_EQ(std::filesystem::hard_link_count(tmp / "precious"), 1u);
}

TEST(FileTreeTest, ExclusiveCreationRefusesWhatIsThere) {
  TempDir tmp;
  ASSERT_TRUE(create_directory_exclusive(tmp / "s"));
  struct stat st {};
  ::stat((tmp / "s").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(create_directory_exclusive(tmp / "s"));
  std::filesystem::create_directory_symlink(tmp / "s", tmp / "l");
  EXPECT_FALSE(create_directory_exclusive(tmp / "l"));
  EXPECT_FALSE(create_file_exclusive(tmp / "l"));
  write_text(tmp / "s" / "plain", "secret");
  // The link dangles until the next line creates its target. Removing the tree must delete the
  // link itself and leave the target's text alone.
  std::filesystem::create_symlink(tmp / "outside", tmp / "s" / "link");
  write_text(tmp / "outside", "keep");
  remove_plaintext_tree(tmp / "s");
  EXPECT_FALSE(std::filesystem::exists(tmp / "s"));
  EXPECT_EQ(read_text(tmp / "outside"), "keep");
}

}  // namespace
}  // namespace zedevared_uzo::privacy
