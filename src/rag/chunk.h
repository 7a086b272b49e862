#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Cuts a document's cleaned text into chunks of about a thousand characters
// that break at paragraphs, sentence ends or spaces, each starting with a
// short overlap of the chunk before. Lengths count Unicode scalar values.
namespace zedevared_uzo::rag {

// One unit of text handed to the chunker: a PDF page (1-based number) or the
// whole text of a document without pages.
struct PageText {
  std::optional<uint32_t> page;
  std::string text;  // UTF-8, already cleaned
};

struct TextChunk {
  std::optional<uint32_t> page;  // the page of the chunk's first window
  std::string content;           // never empty, never starts or ends with white space
};

inline constexpr size_t kWindowChars = 1000;
inline constexpr size_t kEarliestCut = 501;
inline constexpr size_t kPackingLimit = 998;
inline constexpr size_t kOverlapChars = 150;

// The chunks of the pages, in document order; empty when no page has text.
// Pure and thread-safe; linear in the text's length.
std::vector<TextChunk> chunk_text(const std::vector<PageText>& pages);

// Receives chunks one by one, in document order.
using ChunkEmitter = std::function<void(TextChunk)>;
// The same chunks handed to `emit` as they are cut, so that a caller can
// store the first ones while the rest of a long text is still being cut.
void chunk_text(const std::vector<PageText>& pages, const ChunkEmitter& emit);

}  // namespace zedevared_uzo::rag
