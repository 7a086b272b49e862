#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zedevared_uzo::shell {

// One embedded file: its absolute path key, its bytes as one brotli stream,
// its plain size and its media type.
struct AssetEntry {
  std::string_view key;
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t plain_size = 0;
  std::string_view mime;
};

// The embedded front end: a read-only table sorted by key, built into the
// program at build time. Lookups need no lock.
class AssetTable {
 public:
  // The table generated from ui/dist (or the placeholder page).
  static AssetTable embedded();
  // Entries must be sorted by key.
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The entry stored under exactly `key` (case-sensitive), or null.
  const AssetEntry* find(std::string_view key) const;
  // The file's bytes, freshly decompressed; none when the key is absent or
  // its stream does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // Every entry with its stored (compressed) bytes.
  std::span<const AssetEntry> entries() const { return entries_; }
  // True when the table holds the placeholder page, not the front end.
  static bool is_placeholder();

 private:
  std::span<const AssetEntry> entries_;
};

// Decompresses one brotli stream in blocks of 4096 bytes; none when the
// stream is malformed or ends early.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

// The key for a request path: without a trailing "/", with a leading "/";
// an empty path names "/index.html".
std::string asset_key_for_path(std::string_view path);

// An asset answered for a request.
struct ServedAsset {
  std::string key;  // the key actually served (after fallbacks)
  std::string bytes;
  std::string_view mime;
  bool is_html = false;
};

// Answers a request path: the key itself, else the key with ".html", the key
// with "/index.html", and "/index.html", in that order (each fallback logged
// at debug level). None when nothing matches (logged as an error).
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

// The Content-Security-Policy header of HTML answers.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src 'self'";

// The window icon (PNG bytes), drawn for this program and embedded.
std::span<const unsigned char> window_icon_png();

}  // namespace zedevared_uzo::shell
