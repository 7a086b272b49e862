#pragma once

#include <filesystem>
#include <string>

namespace zedevared_uzo::testing {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes away. Tests never use the real profile.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, creating its parent directories.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace zedevared_uzo::testing
