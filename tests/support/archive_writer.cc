/*
 * Builds tar.gz and zip files for tests from a list of items, through libarchive. Both public
 * functions go through write_archive, which sets the format, opens the file, and lets add_item
 * write a header and then a body for each item in list order. Failures surface as
 * std::runtime_error, and the handles free themselves on the way out.
 */
#include "support/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace zedevared_uzo::testing {

namespace {

using ArchiveHandle = std::unique_ptr<archive, decltype(&archive_write_free)>;
using Entry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// libarchive's codes fall as they get worse, so OK and WARN pass, while FAILED and FATAL throw.
void check(archive* a, int r, const char* what) {
  if (r < ARCHIVE_WARN) throw std::runtime_error(std::string(what) + ": " + archive_error_string(a));
}

// The header states the size before any data is written, so the order of choice here (zeros, then
// source file, then inline data) must stay the same as in write_body.
uint64_t item_size(const ArchiveItem& item) {
  if (item.kind != ArchiveItem::Kind::kFile) return 0;
  if (item.zero_bytes != 0) return item.zero_bytes;
  if (!item.source.empty()) return std::filesystem::file_size(item.source);
  return item.data.size();
}

void write_body(archive* a, const ArchiveItem& item) {
  if (item.kind != ArchiveItem::Kind::kFile) return;
  auto put = [a](const char* data, size_t size) {
    if (size != 0 && archive_write_data(a, data, size) < 0) throw std::runtime_error(archive_error_string(a));
  };
  if (item.zero_bytes != 0) {
    // One 1 MiB block is reused, so a huge item needs little memory: 2.5 MiB goes out as 1, 1 and
    // 0.5 MiB.
    const std::string zeros(1 << 20, '\0');
    for (uint64_t left = item.zero_bytes; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      put(zeros.data(), n);
      left -= n;
    }
  } else if (!item.source.empty()) {
    std::ifstream in(item.source, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The last short read fails the stream but still delivers bytes, hence the gcount test: a
    // source of 1 MiB plus 10 bytes ends with a block of 10.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      put(block.data(), static_cast<size_t>(in.gcount()));
    }
  } else {
    put(item.data.data(), item.data.size());
  }
}

void add_item(archive* a, const ArchiveItem& item) {
  Entry entry(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(entry.get(), item.name.c_str());
  archive_entry_set_uid(entry.get(), item.uid);
  archive_entry_set_gid(entry.get(), item.uid);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item_size(item)));
  using enum ArchiveItem::Kind;
  switch (item.kind) {
    case kFile:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      break;
    case kDirectory:
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      break;
    case kSymlink:
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), item.link.c_str());
      break;
    case kHardlink:
      // A hard link has no file type of its own: it is a regular entry with a link target and,
      // from item_size, no data.
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_hardlink(entry.get(), item.link.c_str());
      break;
    case kFifo:
      archive_entry_set_filetype(entry.get(), AE_IFIFO);
      break;
  }
  // Replaces only the permission bits, so the file type set above stays.
  archive_entry_set_perm(entry.get(), item.mode);
  check(a, archive_write_header(a, entry.get()), "header");
  write_body(a, item);
}

void write_archive(const std::filesystem::path& path, const std::vector<ArchiveItem>& items, bool zip) {
  ArchiveHandle writer(archive_write_new(), &archive_write_free);
  if (zip) {
    check(writer.get(), archive_write_set_format_zip(writer.get()), "zip");
  } else {
    check(writer.get(), archive_write_set_format_pax_restricted(writer.get()), "pax");
    // Only tar needs the gzip filter, as zip compresses inside its own format.
    check(writer.get(), archive_write_add_filter_gzip(writer.get()), "gzip");
  }
  check(writer.get(), archive_write_open_filename(writer.get(), path.c_str()), "open");
  for (const ArchiveItem& item : items) add_item(writer.get(), item);
  // Closing writes the archive's end; done explicitly because the handle's deleter would drop an
  // error from it.
  check(writer.get(), archive_write_close(writer.get()), "close");
}

}  // namespace

void write_tar_gz(const std::filesystem::path& path, const std::vector<ArchiveItem>& items) {
  write_archive(path, items, false);
}

void write_zip(const std::filesystem::path& path, const std::vector<ArchiveItem>& items) {
  write_archive(path, items, true);
}

}  // namespace zedevared_uzo::testing
