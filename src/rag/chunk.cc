/*
 * Splits pages into blocks at blank lines, cuts each block into windows of at most 1000 characters
 * and packs the windows into overlapping chunks. add_block asks window_end for each cut and feeds
 * the trimmed windows to one Packer shared by all pages, so a chunk can span a page boundary. The
 * Packer holds back the last finished chunk, which is why finish() has to run once after the last
 * window.
 */
#include "rag/chunk.h"

#include <unicode/utf8.h>

#include <array>
#include <string_view>

#include "core/text.h"

namespace zedevared_uzo::rag {

namespace {

constexpr std::string_view kSeparator = "\n\n";

bool is_sentence_end(UChar32 c) { return c == '\n' || c == '!' || c == '.' || c == '?' || c == 0x06D4 || c == 0x061F; }

// The chunk being built; each finished chunk goes to `emit` once the next
// one is finished, since the last may still be dropped by finish().
class Packer {
 public:
  explicit Packer(const ChunkEmitter& emit) : emit_(emit) {}

  void add_window(std::string_view window, size_t window_chars, std::optional<uint32_t> page) {
    // The separator is left out of the sum: 600 + 398 = 998 still fits and makes 1000 characters,
    // while 600 + 399 closes the chunk first. The window is then appended whole after the overlap,
    // so a chunk can reach 150 + 2 + 1000 = 1152 characters.
    if (buffer_chars_ + window_chars >= kPackingLimit + 1) finish_chunk(page);
    if (trim_white_space(buffer_).empty()) page_ = page;
    if (!buffer_.empty()) {
      buffer_ += kSeparator;
      buffer_chars_ += 2;
    }
    buffer_ += window;
    buffer_chars_ += window_chars;
  }

  void finish() && {
    const std::string_view rest = trim_white_space(buffer_);
    // A remainder that the held chunk already ends with is dropped, as it would add no new text.
    if (!rest.empty() && (!held_ || !held_->content.ends_with(rest))) hold({page_, std::string(rest)});
    if (held_) emit_(std::move(*held_));
  }

 private:
  void finish_chunk(std::optional<uint32_t> next_page) {
    const std::string_view trimmed = trim_white_space(buffer_);
    if (trimmed.empty()) return;
    hold({page_, std::string(trimmed)});
    buffer_ = overlap();
    buffer_chars_ = utf8_char_count(buffer_);
    page_ = next_page;
  }

  // After the first white space among the buffer's last 150 characters (all
  // 150 when there is none); empty for a buffer of fewer than 151.
  std::string overlap() const {
    // Also guarantees the 150 steps back below, each of which needs a character before it.
    if (buffer_chars_ < kOverlapChars + 1) return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer_.data());
    int32_t start = static_cast<int32_t>(buffer_.size());
    for (size_t k = 0; k < kOverlapChars; ++k) U8_BACK_1(bytes, 0, start);
    const auto length = static_cast<int32_t>(buffer_.size());
    for (int32_t i = start; i < length;) {
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      if (c >= 0 && is_unicode_white_space(static_cast<char32_t>(c))) return buffer_.substr(i);
    }
    return buffer_.substr(start);
  }

  void hold(TextChunk chunk) {
    if (held_) emit_(std::move(*held_));
    held_ = std::move(chunk);
  }

  const ChunkEmitter& emit_;
  std::optional<TextChunk> held_;  // the last chunk finished
  std::string buffer_;
  size_t buffer_chars_ = 0;
  std::optional<uint32_t> page_;
};

// The byte offset where the window starting at `p` ends.
size_t window_end(std::string_view block, size_t p) {
  // Offsets of the next 1000 characters and of the one after them.
  std::array<size_t, kWindowChars + 1> at;
  std::array<UChar32, kWindowChars> cps;
  const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
  const auto length = static_cast<int32_t>(block.size());
  auto i = static_cast<int32_t>(p);
  for (size_t k = 0; k < kWindowChars; ++k) {
    if (i >= length) return block.size();  // the rest fits in one window
    at[k] = static_cast<size_t>(i);
    U8_NEXT(bytes, i, length, cps[k]);
  }
  if (i >= length) return block.size();
  at[kWindowChars] = static_cast<size_t>(i);
  // Sentence ends are tried over the whole window before white space. With a full stop at index
  // 400 and a space at 800, the first pass stops at 400, below 501, and the second cuts after the
  // space.
  for (const auto test :
       {&is_sentence_end, +[](UChar32 c) { return is_unicode_white_space(static_cast<char32_t>(c)); }}) {
    for (size_t k = kWindowChars; k-- > 0;) {
      if (!test(cps[k])) continue;
      // The character found belongs to the window, so the cut is at k + 1; for k = 999 this reads
      // the extra entry of `at`.
      if (k >= kEarliestCut) return at[k + 1];
      break;
    }
  }
  return at[kWindowChars];
}

void add_block(Packer& packer, std::string_view block, std::optional<uint32_t> page) {
  for (size_t p = 0; p < block.size();) {
    const size_t end = window_end(block, p);
    const std::string_view window = trim_white_space(block.substr(p, end - p));
    if (!window.empty()) packer.add_window(window, utf8_char_count(window), page);
    p = end;
  }
}

}  // namespace

std::vector<TextChunk> chunk_text(const std::vector<PageText>& pages) {
  std::vector<TextChunk> chunks;
  chunk_text(pages, [&](TextChunk chunk) { chunks.push_back(std::move(chunk)); });
  return chunks;
}

void chunk_text(const std::vector<PageText>& pages, const ChunkEmitter& emit) {
  Packer packer(emit);
  for (const PageText& page : pages) {
    const std::string_view text = page.text;
    // start may equal the size, for an empty text or after a separator at the very end; the block
    // is then empty and the step past it ends the loop.
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find(kSeparator, start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view block = trim_white_space(text.substr(start, end - start));
      if (!block.empty()) add_block(packer, block, page.page);
      start = end + kSeparator.size();
    }
  }
  std::move(packer).finish();
}

}  // namespace zedevared_uzo::rag
