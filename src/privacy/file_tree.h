#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"

namespace zedevared_uzo::privacy {

namespace fs = std::filesystem;

// File-tree operations that never leave the tree they were given. They walk
// by descriptor (openat with O_NOFOLLOW | O_DIRECTORY, unlinkat), so a folder
// swapped for a link while the walk runs is refused rather than followed,
// and a mount point (another mount than its parent's) counts as a link: it
// is neither entered, nor counted, nor removed.

// Empties `dir`: every file is deleted and every emptied sub-folder removed;
// links and mount points stay, with whatever lies behind them. `dir` itself
// stays. A `dir` that is a link or no folder is left alone. Never fails.
void clear_directory(const fs::path& dir);

// Bytes of the regular files below `dir`, links and mount points not
// counted; 0 when `dir` is a link or no folder. Saturates. Never fails.
uint64_t directory_size(const fs::path& dir);

// True when a file below `dir` (links and mount points not followed) is the
// file with this device and inode number. Never fails: an unreadable folder
// holds nothing.
bool tree_contains_file(const fs::path& dir, uint64_t device, uint64_t inode);

// Removes a staging folder holding plaintext: each regular file is
// overwritten with zeros and flushed before it is deleted, then the folders
// go, `dir` last. A file with other hard links is only unlinked: its content
// is still theirs. Links are removed, never followed. Failures are ignored.
void remove_plaintext_tree(const fs::path& dir);

// Creates `dir` (not its parents) with mode 0700; fails when anything is
// there already, a link included.
Status create_directory_exclusive(const fs::path& dir);

// Creates an empty file with mode 0600; fails when anything is there, a
// link included.
Status create_file_exclusive(const fs::path& path);

// Copies `from` onto `to` without ever exposing a torn `to`: the bytes go to
// `temporary` (a new 0600 file in `to`'s folder, created exclusively), which
// is flushed, renamed over `to`, and the folder flushed. A failure removes
// the temporary and leaves `to` as it was. `progress` sees the bytes copied.
Status durable_copy(const fs::path& from, const fs::path& to, const fs::path& temporary,
                    const std::function<void(uint64_t done, uint64_t total)>& progress = {});

}  // namespace zedevared_uzo::privacy
