/*
 * Two process-wide switches, set and cleared by the guards' constructors and destructors, decide
 * what the replacement fsync, readdir and readdir64 do. Each replacement looks up the next
 * definition of its own name once, then either sets errno to EIO and reports failure or forwards
 * the call. The sync switch is a lone atomic, while the read faults share one record that is
 * touched only under its mutex.
 */
#include "support/fs_faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

namespace zedevared_uzo::testing {
namespace {

std::atomic<bool> g_folder_sync_fails{false};

struct ReadFaults {
  std::mutex mutex;
  bool armed = false;
  std::string prefix;
  std::set<DIR*> started;  // streams whose passing fault has happened
};

// Built on first use, so a folder read during another file's static initialisation still finds a
// constructed mutex.
ReadFaults& read_faults() {
  static ReadFaults faults;
  return faults;
}

// RTLD_NEXT searches the objects loaded after this one. A plain call by name would come back to
// the replacement and recurse.
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Whether this read of `dir` is to fail before it reads anything.
bool passing_fault(DIR* dir) {
  auto& f = read_faults();
  std::lock_guard lock(f.mutex);
  // insert() reports true only for a pointer not yet in the set. While disarmed, the short circuit
  // keeps the set untouched.
  return f.armed && f.started.insert(dir).second;
}

bool unreadable(const char* name) {
  auto& f = read_faults();
  std::lock_guard lock(f.mutex);
  return f.armed && std::string_view(name).starts_with(f.prefix);
}

template <class Entry>
Entry* faulty_read(Entry* (*read)(DIR*), DIR* dir) {
  if (passing_fault(dir)) {
    errno = EIO;
    return nullptr;
  }
  Entry* entry = read(dir);
  // The real read has already moved the stream on, so the next call returns the entry after this
  // one.
  if (entry != nullptr && unreadable(entry->d_name)) {
    errno = EIO;
    return nullptr;
  }
  return entry;
}

}  // namespace

FolderSyncFails::FolderSyncFails() { g_folder_sync_fails = true; }
FolderSyncFails::~FolderSyncFails() { g_folder_sync_fails = false; }

UnreadableEntries::UnreadableEntries(std::string prefix) {
  auto& f = read_faults();
  std::lock_guard lock(f.mutex);
  f.armed = true;
  f.prefix = std::move(prefix);
  f.started.clear();
}

UnreadableEntries::~UnreadableEntries() {
  auto& f = read_faults();
  std::lock_guard lock(f.mutex);
  f.armed = false;
  f.started.clear();
}

}  // namespace zedevared_uzo::testing

namespace zt = zedevared_uzo::testing;

extern "C" int fsync(int fd) {
  static const auto real_fsync = zt::real<int (*)(int)>("fsync");
  struct stat st {};
  // When fstat itself fails, the call is forwarded and the real fsync reports the bad descriptor.
  if (zt::g_folder_sync_fails && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return real_fsync(fd);
}

extern "C" struct dirent* readdir(DIR* dir) {
  static const auto real_readdir = zt::real<struct dirent* (*)(DIR*)>("readdir");
  return zt::faulty_read(real_readdir, dir);
}

extern "C" struct dirent64* readdir64(DIR* dir) {
  static const auto real_readdir64 = zt::real<struct dirent64* (*)(DIR*)>("readdir64");
  return zt::faulty_read(real_readdir64, dir);
}
