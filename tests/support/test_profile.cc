/*
 * Gives tests a private directory tied to an object's lifetime, and helpers that write and read
 * whole files byte for byte.
 */
#include "support/test_profile.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zedevared_uzo::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rizuzavov-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Canonical, so tests can compare paths with what the code resolves.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened reads as an empty string, just like an empty one.
  s << in.rdbuf();
  return s.str();
}

}  // namespace zedevared_uzo::testing
