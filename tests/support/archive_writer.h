#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zedevared_uzo::testing {

// One entry of a test archive.
struct ArchiveItem {
  enum class Kind { kFile, kDirectory, kSymlink, kHardlink, kFifo };
  Kind kind = Kind::kFile;
  std::string name;
  std::string data;              // a file's contents
  uint64_t zero_bytes = 0;       // when set: a file of this many zero bytes
  std::filesystem::path source;  // when set: a file's contents come from here
  std::string link;              // a link's target
  unsigned mode = 0644;          // permission bits, setuid and the like included
  int64_t uid = 0;
};

inline ArchiveItem file_item(std::string name, std::string data, unsigned mode = 0644) {
  return {.name = std::move(name), .data = std::move(data), .mode = mode};
}
inline ArchiveItem link_item(std::string name, std::string target) {
  return {.kind = ArchiveItem::Kind::kSymlink, .name = std::move(name), .link = std::move(target), .mode = 0777};
}

// Writes a gzip-compressed tar (pax) archive with libarchive, entries in order.
void write_tar_gz(const std::filesystem::path& path, const std::vector<ArchiveItem>& items);
// Writes a ZIP archive with libarchive, entries in order.
void write_zip(const std::filesystem::path& path, const std::vector<ArchiveItem>& items);

}  // namespace zedevared_uzo::testing
