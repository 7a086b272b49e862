/*
 * Walks folder trees by open descriptor to size, search, empty or wipe them, and creates or copies
 * files for callers that need exclusive names. Each walk starts at open_root, which also records
 * the root's mount; the recursive functions hand that MountId down so open_subdir can compare
 * every child with it. Emptying, sizing and searching share walk_entries and differ only in their
 * two callbacks, while plaintext removal has its own loop because it deletes links as well. The
 * walks skip what they cannot read or remove and go on; creation and copying report failure
 * through Status.
 */
#include "privacy/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace zedevared_uzo::privacy {

namespace {

using platform::UniqueFd;

// O_NOFOLLOW checks only the last component of a path. Below the root that is enough, because each
// openat names a single entry of a folder that is already open.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The mount an open descriptor lies on (device and, where the kernel tells,
// the mount id: a bind mount shares the device of its source).
struct MountId {
  dev_t dev = 0;
  uint64_t mnt = 0;
  bool operator==(const MountId&) const = default;
};

std::optional<MountId> mount_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  MountId id{makedev(sx.stx_dev_major, sx.stx_dev_minor), 0};
  // When the kernel does not fill in the mount id, mnt stays 0 on both sides of a comparison,
  // which then rests on the device alone.
  if ((sx.stx_mask & STATX_MNT_ID) != 0) id.mnt = sx.stx_mnt_id;
  return id;
}

// The names in an open folder (its own descriptor stays usable); an entry
// that cannot be read is skipped.
std::vector<std::string> list_names(int dir_fd) { return platform::list_entry_names_at(dir_fd); }

// Opens the sub-folder `name` of `parent_fd`, refusing a link (at open time,
// so a swap after the listing is caught) and another mount.
UniqueFd open_subdir(int parent_fd, const std::string& name, const MountId& parent_mount) {
  UniqueFd fd(::openat(parent_fd, name.c_str(), kDirFlags));
  if (fd.get() < 0) return fd;
  const auto mount = mount_of(fd.get());
  // A mount that cannot be determined counts as a different one, so the folder is skipped rather
  // than entered on a guess.
  if (!mount || !(*mount == parent_mount)) return UniqueFd();
  return fd;
}

// Calls `file(parent_fd, name, st)` for each non-folder entry and
// `folder(parent_fd, name, child_fd)` for each folder on the same mount.
template <class File, class Folder>
void walk_entries(int dir_fd, const MountId& mount, File&& file, Folder&& folder) {
  // The names are collected before the first callback runs, so callbacks may delete entries
  // without disturbing the listing.
  for (const std::string& name : list_names(dir_fd)) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child = open_subdir(dir_fd, name, mount);
      // The child descriptor lives only for this call, so a recursive walk holds one open per
      // level of depth.
      if (child.get() >= 0) folder(dir_fd, name, child.get());
      continue;
    }
    file(dir_fd, name, st);
  }
}

void clear_fd(int dir_fd, const MountId& mount) {
  walk_entries(
      dir_fd, mount,
      [](int parent, const std::string& name, const struct stat&) { ::unlinkat(parent, name.c_str(), 0); },
      [&](int parent, const std::string& name, int child) {
        // Emptying comes first because AT_REMOVEDIR takes only an empty folder. If a link or mount
        // point remains inside, the removal fails and the folder stays.
        clear_fd(child, mount);
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      });
}

// Tests against max - b so that the check itself cannot wrap: with a = max - 1 and b = 5, a
// exceeds max - 5 and the result is max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t size_fd(int dir_fd, const MountId& mount) {
  uint64_t total = 0;
  walk_entries(
      dir_fd, mount,
      [&](int, const std::string&, const struct stat& st) {
        total = saturating_add(total, static_cast<uint64_t>(st.st_size));
      },
      [&](int, const std::string&, int child) { total = saturating_add(total, size_fd(child, mount)); });
  return total;
}

// Inode numbers are unique only within one device, so both must match. After a match the loop
// still runs out, but no further sub-folder is searched.
bool contains_fd(int dir_fd, const MountId& mount, dev_t device, ino_t inode) {
  bool found = false;
  walk_entries(
      dir_fd, mount,
      [&](int, const std::string&, const struct stat& st) {
        found = found || (st.st_dev == device && st.st_ino == inode);
      },
      [&](int, const std::string&, int child) { found = found || contains_fd(child, mount, device, inode); });
  return found;
}

// Zeroes a file whose only name this is: with other hard links its content
// lives on under them, and zeroing would wipe it there too (such a file is
// only unlinked).
void zero_file_at(int parent, const std::string& name) {
  UniqueFd fd(::openat(parent, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Checks the opened file again, since the name may have come to mean another file after the
  // caller's fstatat. The link count must come from the same descriptor that is overwritten.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
  (void)platform::overwrite_with_zeros(fd.get(), static_cast<uint64_t>(st.st_size), name);
}

void remove_plaintext_fd(int dir_fd, const MountId& mount) {
  for (const std::string& name : list_names(dir_fd)) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child = open_subdir(dir_fd, name, mount);
      if (child.get() < 0) continue;  // another mount: left alone
      remove_plaintext_fd(child.get(), mount);
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    // Zeroing has to precede the unlink, as it opens the file by name. Links, special files and
    // files with several names go straight to the unlink.
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) zero_file_at(dir_fd, name);
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

// Opens a walk's root: no link, a folder.
std::optional<std::pair<UniqueFd, MountId>> open_root(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), kDirFlags));
  if (fd.get() < 0) return std::nullopt;
  auto mount = mount_of(fd.get());
  if (!mount) return std::nullopt;
  return std::make_pair(std::move(fd), *mount);
}

}  // namespace

void clear_directory(const fs::path& dir) {
  if (auto root = open_root(dir)) clear_fd(root->first.get(), root->second);
}

uint64_t directory_size(const fs::path& dir) {
  auto root = open_root(dir);
  return root ? size_fd(root->first.get(), root->second) : 0;
}

bool tree_contains_file(const fs::path& dir, uint64_t device, uint64_t inode) {
  auto root = open_root(dir);
  return root && contains_fd(root->first.get(), root->second, static_cast<dev_t>(device), static_cast<ino_t>(inode));
}

void remove_plaintext_tree(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return;
  // lstat does not follow a link, so a root that is a link or a plain file is handled here as a
  // single name and no tree is walked.
  if (!S_ISDIR(st.st_mode)) {
    (void)platform::remove_path_if_present(dir);
    return;
  }
  if (auto root = open_root(dir)) remove_plaintext_fd(root->first.get(), root->second);
  ::rmdir(dir.c_str());
}

Status create_directory_exclusive(const fs::path& dir) {
  // mkdir fails with EEXIST for a link too, even a dangling one, so the chmod below acts only
  // after this call has made the folder.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(AppError::io("create " + dir.string(), errno));
  // The umask may have narrowed nothing further; make the mode exact.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(AppError::io("chmod " + dir.string(), errno));
  return {};
}

Status create_file_exclusive(const fs::path& path) { return platform::write_new_private_file(path, {}); }

namespace {

Status copy_bytes(int in, int out, const fs::path& to, uint64_t total,
                  const std::function<void(uint64_t, uint64_t)>& progress) {
  std::vector<char> block(1 << 20);
  uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io("read", errno));
    if (n == 0) return {};
    // write may take fewer bytes than asked: with n = 100 and a first write of 60, the next one
    // sends the 40 bytes from offset 60.
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = ::write(out, block.data() + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(AppError::io("write " + to.string(), errno));
      at += w;
    }
    done += static_cast<uint64_t>(n);
    // total is the size taken when the source was opened, so done can end up different if the
    // source changes during the copy. An empty source never reports progress.
    if (progress) progress(done, total);
  }
}

}  // namespace

Status durable_copy(const fs::path& from, const fs::path& to, const fs::path& temporary,
                    const std::function<void(uint64_t done, uint64_t total)>& progress) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return fail(AppError::io("open " + from.string(), errno));
  UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Returns without give_up: when O_EXCL fails, the file under that name belongs to someone else
  // and must not be unlinked.
  if (out.get() < 0) return fail(AppError::io("create " + temporary.string(), errno));
  // Callers build the error from errno before this body runs, so the close and unlink cannot
  // overwrite the cause.
  auto give_up = [&](AppError error) -> Status {
    out.reset();
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  if (auto copied = copy_bytes(in.get(), out.get(), temporary, static_cast<uint64_t>(st.st_size), progress); !copied) {
    return give_up(copied.error());
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at incomplete content.
  if (::fsync(out.get()) != 0) return give_up(AppError::io("fsync " + temporary.string(), errno));
  out.reset();
  // The rename replaces `to` in one step, so a reader finds either the old file or the whole new
  // one. It works only within one filesystem.
  if (::rename(temporary.c_str(), to.c_str()) != 0) return give_up(AppError::io("rename " + to.string(), errno));
  (void)platform::sync_directory(to.parent_path());
  return {};
}

}  // namespace zedevared_uzo::privacy
