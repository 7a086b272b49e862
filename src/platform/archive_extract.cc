/*
 * Unpacks an archive in two passes. The first walks the entries in archive order, checks each name
 * and type, and writes folders and regular files at once, while symbolic links are only recorded.
 * The second runs after the last entry and turns each recorded link into a copy of the file it
 * resolves to, since a link may come before its target. Both passes create files through the same
 * helper and add to the same running total, so copies cannot get around the size limits. The first
 * error ends the extraction.
 */
#include "platform/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "core/text.h"
#include "platform/unique_fd.h"

namespace zedevared_uzo::platform {

namespace {

constexpr size_t kCopyBlock = 8192;
constexpr size_t kReadBlock = 65536;
// Longer chains of links are taken for loops.
constexpr int kMaxLinkHops = 40;

constexpr std::string_view kEscapes = "archive entry escapes the install directory";
constexpr std::string_view kSymbolicLink = "archive contains a symbolic link";
constexpr std::string_view kNotFileOrFolder = "archive contains an entry that is not a file or folder";

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A link target we copy: a plain name beside the link.
bool is_plain_link_target(std::string_view target) {
  // Stricter than the check on entry names: ".." is refused anywhere in the text, so "a..b" fails
  // as a link target although it passes as a name segment.
  return !target.empty() && target.find('/') == std::string_view::npos && target.find("..") == std::string_view::npos &&
         target != ".";
}

Status make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::io("create " + dir.string(), ec.value()));
  return {};
}

// A new file of exactly this mode; never follows or reuses what is there.
Result<UniqueFd> create_new_file(const fs::path& path, mode_t mode) {
  // O_EXCL makes a second entry of the same name fail with EEXIST instead of overwriting the
  // first.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(AppError::io("create " + path.string(), errno));
  // The mode given to open is reduced by the process umask, so it is set again here to get exactly
  // 0755 or 0644.
  if (::fchmod(fd.get(), mode) != 0) return fail(AppError::io("chmod " + path.string(), errno));
  return fd;
}

// Writes the files of one archive and counts what they take.
class Extraction {
 public:
  Extraction(const fs::path& dest, const ArchiveExtractOptions& options) : dest_(dest), options_(options) {}

  Status add(archive* reader, archive_entry* entry);
  // After the last entry: each accepted link becomes a copy of its file.
  Status copy_links();
  AppError read_error(archive* reader) const;

 private:
  AppError refuse(std::string_view message) const { return coded_error(options_.error_code, message); }
  Status count(uint64_t& written, size_t bytes);
  Status write_file(archive* reader, const std::string& name, mode_t mode);
  Status add_link(const std::string& name, const char* target);
  Result<fs::path> link_source(const fs::path& link) const;
  Status copy_file(const fs::path& from, const fs::path& to);

  // Both are references, so the caller's path and options must outlive this object.
  const fs::path& dest_;
  const ArchiveExtractOptions& options_;
  uint64_t total_ = 0;
  // Keys are normalized paths, so that a target worked out from another link finds its entry.
  // Entries stay after copying, because later chains may pass through them.
  std::map<fs::path, std::string> links_;  // the link's path -> its target
};

AppError Extraction::read_error(archive* reader) const {
  const char* text = archive_error_string(reader);
  return refuse(fmt::format("could not read the {} archive: {}", options_.subject, text ? text : "unknown error"));
}

Status Extraction::count(uint64_t& written, size_t bytes) {
  // `written` belongs to the current file and restarts at 0 for each one, while total_ runs on
  // across files and link copies. Callers count a block before writing it, so the block that
  // crosses a limit never reaches the disk.
  written += bytes;
  total_ += bytes;
  if (written > options_.max_entry_bytes || total_ > options_.max_total_bytes) {
    return fail(refuse(fmt::format("extracted {} files exceed the size limit", options_.subject)));
  }
  return {};
}

Status Extraction::add(archive* reader, archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  // The plain accessor can return null when the name cannot be converted to the current locale. If
  // the UTF-8 form is null too, the name becomes empty and is refused below.
  if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
  const std::string name = raw != nullptr ? raw : "";
  if (!archive_entry_is_safe(name)) return fail(refuse(kEscapes));
  // Checked before the type, because a hard link entry can otherwise look like a regular file.
  if (archive_entry_hardlink(entry) != nullptr) return fail(refuse(kNotFileOrFolder));
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      return make_directories(dest_ / name);
    case AE_IFREG:
      // One execute bit of any class is enough for 0755. The entry's other mode bits are dropped:
      // 0600 becomes 0644 and 06755 becomes 0755.
      return write_file(reader, name, (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644);
    case AE_IFLNK:
      return add_link(name, archive_entry_symlink(entry));
    default:
      return fail(refuse(kNotFileOrFolder));
  }
}

Status Extraction::write_file(archive* reader, const std::string& name, mode_t mode) {
  const fs::path target = dest_ / name;
  // An archive may list a file without, or before, an entry for its folder.
  RZ_CHECK(make_directories(target.parent_path()));
  UniqueFd out = RZ_TRY(create_new_file(target, mode));
  uint64_t written = 0;
  char buffer[kCopyBlock];
  for (;;) {
    const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
    // Every negative code ends the extraction, warnings included, although a warning on an entry's
    // header is accepted.
    if (n < 0) return fail(read_error(reader));
    if (n == 0) return {};
    RZ_CHECK(count(written, static_cast<size_t>(n)));
    RZ_CHECK(write_all(out.get(), buffer, static_cast<size_t>(n), target));
  }
}

Status Extraction::add_link(const std::string& name, const char* target) {
  const std::string text = target != nullptr ? target : "";
  if (!is_plain_link_target(text)) return fail(refuse(kSymbolicLink));
  // Normalizing makes "./lib.so" and "lib.so" the same key, so the second of them is reported as
  // already existing.
  const fs::path link = (dest_ / name).lexically_normal();
  if (!links_.emplace(link, text).second) return fail(AppError::io("create " + link.string(), EEXIST));
  return {};
}

// The regular file a link leads to, through other links of the archive.
Result<fs::path> Extraction::link_source(const fs::path& link) const {
  fs::path at = link;
  // With build/libllama.so -> libllama.so.0 -> libllama.so.0.0.1, two lookups succeed and the
  // third misses, so the path reached is checked on disk. Up to 40 links can be followed this way;
  // a link to itself uses up the loop and is refused.
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const auto it = links_.find(at);
    if (it == links_.end()) {
      struct stat st {};
      // lstat does not follow links, so a folder, a missing file or a link already on disk does
      // not count as a source.
      if (::lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return at;
      break;
    }
    // A target is relative to the folder of its own link, not to the top of the destination.
    at = (at.parent_path() / it->second).lexically_normal();
  }
  return fail(refuse(kSymbolicLink));
}

Status Extraction::copy_file(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return fail(AppError::io("open " + from.string(), errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(AppError::io("stat " + from.string(), errno));
  // The mode is taken from the extracted source, so a copied library stays executable. Creation
  // fails if a regular entry already took the link's path.
  UniqueFd out = RZ_TRY(create_new_file(to, (st.st_mode & 0111) != 0 ? 0755 : 0644));
  uint64_t written = 0;
  char buffer[kCopyBlock];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io("read " + from.string(), errno));
    if (n == 0) return {};
    RZ_CHECK(count(written, static_cast<size_t>(n)));
    RZ_CHECK(write_all(out.get(), buffer, static_cast<size_t>(n), to));
  }
}

Status Extraction::copy_links() {
  for (const auto& [link, target] : links_) {
    const fs::path source = RZ_TRY(link_source(link));
    RZ_CHECK(copy_file(source, link));
  }
  return {};
}

}  // namespace

bool archive_entry_is_safe(std::string_view raw) {
  // Only the judgement uses the trimmed name. It catches "  ../x  ", while an accepted name keeps
  // its spaces on disk.
  const std::string_view trimmed = trim_white_space(raw);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return false;
  std::string name(trimmed);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.front() == '/') return false;
  // A drive: the second character is a colon ("C:x").
  const size_t second = utf8_prefix_bytes(name, 1);
  // The offset is that of the second character, not the second byte: in "é:x" the colon sits at
  // byte 2.
  if (second < name.size() && name[second] == ':') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    // Whole segments are compared, so "a..b/c" passes, while "a/../../x" fails at its second
    // segment.
    if (std::string_view(name).substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Status extract_archive(const fs::path& archive_path, const fs::path& dest, const ArchiveExtractOptions& options) {
  RZ_CHECK(make_directories(dest));
  // Declared before the reader and so closed after it; libarchive does not close a descriptor it
  // was handed.
  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(AppError::io("open " + archive_path.string(), errno));
  ArchiveReader reader(archive_read_new(), &archive_read_free);
  if (!reader) return fail(AppError::io_message("cannot start an archive reader"));
  // Only these formats and this filter are enabled, so other kinds of archive end as read errors.
  archive_read_support_format_zip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  archive_read_support_filter_gzip(reader.get());
  Extraction extraction(dest, options);
  if (archive_read_open_fd(reader.get(), fd.get(), kReadBlock) != ARCHIVE_OK) {
    return fail(extraction.read_error(reader.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // After ARCHIVE_WARN the entry is still usable; other codes, such as a retry or a fatal error,
    // stop here.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(extraction.read_error(reader.get()));
    RZ_CHECK(extraction.add(reader.get(), entry));
  }
  return extraction.copy_links();
}

}  // namespace zedevared_uzo::platform
