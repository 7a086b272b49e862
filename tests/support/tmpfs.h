#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace zedevared_uzo::testing {

// A small tmpfs mounted at `dir` for as long as the object lives: another
// volume, or a volume without room. Mounting needs privileges; check
// mounted() and skip without them.
class Tmpfs {
 public:
  Tmpfs(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace zedevared_uzo::testing
