#pragma once

#include <string>

namespace zedevared_uzo::testing {

// Failures of the C library's file calls that a real file system cannot be
// made to show on demand. The test program's own definitions of `fsync` and
// `readdir` stand in front of the C library's (the program's symbols come
// first, for our code and for the C++ library alike) and pass every call
// through unless a guard below is alive. One guard of a kind at a time.

// While alive, fsync of a folder fails with EIO (files still flush).
class FolderSyncFails {
 public:
  FolderSyncFails();
  ~FolderSyncFails();
  FolderSyncFails(const FolderSyncFails&) = delete;
  FolderSyncFails& operator=(const FolderSyncFails&) = delete;
};

// While alive, folder reads fail with EIO: the first read of each folder
// stream fails once without using up an entry (a passing fault), and every
// entry whose name starts with `prefix` is used up by a read that fails.
class UnreadableEntries {
 public:
  explicit UnreadableEntries(std::string prefix);
  ~UnreadableEntries();
  UnreadableEntries(const UnreadableEntries&) = delete;
  UnreadableEntries& operator=(const UnreadableEntries&) = delete;
};

}  // namespace zedevared_uzo::testing
