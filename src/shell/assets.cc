/*
 * Looks up compressed front-end files by path and unpacks them for each request. serve_asset turns
 * the path into a key, then tries that key and its fallbacks in turn; each try goes through
 * AssetTable::find and brotli_decompress. The table is only read, and decompressed bytes are
 * returned in a new string, so calls share no mutable table state. The binary search depends on
 * the entries being sorted by key.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "core/log.h"

namespace zedevared_uzo::shell {

namespace generated {
extern const AssetEntry kAssets[];
extern const size_t kAssetCount;
extern const bool kAssetsArePlaceholder;
extern const unsigned char* const kWindowIconPng;
extern const size_t kWindowIconPngSize;
}  // namespace generated

AssetTable AssetTable::embedded() { return AssetTable({generated::kAssets, generated::kAssetCount}); }

bool AssetTable::is_placeholder() { return generated::kAssetsArePlaceholder; }

std::span<const unsigned char> window_icon_png() { return {generated::kWindowIconPng, generated::kWindowIconPngSize}; }

const AssetEntry* AssetTable::find(std::string_view key) const {
  // Gives the first entry whose key is not less than the wanted one, which may be the end or
  // merely the next greater key, hence the equality test below. With "/about.html" as first entry,
  // a search for "/Index.html" lands on it, since 'I' sorts before 'a', and is then rejected.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress({entry->data, entry->size});
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  // The deleter frees the decoder on every return below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  constexpr size_t kBlock = 4096;
  std::string out;
  const uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  for (;;) {
    const size_t used = out.size();
    out.resize(used + kBlock);
    // Taken anew each round, after the resize, because growing the string may move its buffer.
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    size_t avail_out = kBlock;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Cuts off the part of the block that was not written. For 20004 plain bytes, the fifth round
    // starts at 16384 and writes 3620, leaving avail_out at 476, so the size becomes 16384 + 4096
    // - 476 = 20004.
    out.resize(used + kBlock - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;  // bytes after the stream
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ended early
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::string asset_key_for_path(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  // Reached for "", "/" and any run of slashes. Other paths lose their outer slashes and get one
  // back in front, so "/docs/" becomes "/docs".
  if (path.empty()) return "/index.html";
  return "/" + std::string(path);
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  auto log = log::get("zedevared_uzo::shell");
  const std::string key = asset_key_for_path(path);
  // Tries one key. A stream that does not decompress counts as a miss, just like an absent key, so
  // the caller moves on to the next fallback. The key is copied into the answer, while mime stays
  // a view of what the entry refers to.
  auto answer = [&](const std::string& k) -> std::optional<ServedAsset> {
    const AssetEntry* entry = table.find(k);
    if (entry == nullptr) return std::nullopt;
    auto bytes = brotli_decompress({entry->data, entry->size});
    if (!bytes) return std::nullopt;
    return ServedAsset{k, std::move(*bytes), entry->mime, entry->mime == "text/html"};
  };
  if (auto found = answer(key)) return found;
  log->debug("Asset `{}` not found; fallback to {}.html", key, key);
  if (auto found = answer(key + ".html")) return found;
  log->debug("Asset `{}` not found; fallback to {}/index.html", key, key);
  if (auto found = answer(key + "/index.html")) return found;
  log->debug("Asset `{}` not found; fallback to index.html", key);
  // Any unmatched path ends at the entry page, so a page route such as "/settings" still loads the
  // front end. The error below is reached only when this entry cannot be served either.
  if (auto found = answer("/index.html")) return found;
  log->error("asset not found: {}", key);
  return std::nullopt;
}

}  // namespace zedevared_uzo::shell
