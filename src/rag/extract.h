#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

// Turns one file the user adds to the knowledge base into numbered chunks,
// each with its search text. A damaged, hostile or huge file costs only its
// own error: every limit below ends this file's extraction with
// parse_failed, and the PDF library runs in a helper process.
namespace zedevared_uzo::rag {

namespace fs = std::filesystem;

inline constexpr const char* kParseFailed = "parse_failed";
inline constexpr const char* kNoText = "no_text";
inline constexpr const char* kUnsupportedFile = "unsupported_file";

inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// How much larger than its text the document part of a DOCX may be: the
// markup around the text (paragraph and run properties, revision marks,
// tables) is commonly 3 to 6 times the text in a formatted document. The
// part is read as a stream, so its bound costs no memory, only parse time.
inline constexpr uint64_t kDocxMarkupFactor = 8;

struct ExtractLimits {
  // The text of a plain file, of the document part of a DOCX and from the
  // PDF helper: reading stops past this ("text larger than …"), before
  // anything is chunked. A thousand-page book is 2 to 5 MiB of text, so 32
  // MiB takes any real document with room to spare while one ingest stays
  // within about 4 times its text in memory (chunks, search text, rows).
  uint64_t max_text_bytes = 32 * kMiB;
  // The decompressed document part of a DOCX ("word/document.xml larger
  // than …").
  uint64_t max_docx_xml_bytes() const { return kDocxMarkupFactor * max_text_bytes; }
  // ZIP entries examined when looking for the document part.
  uint64_t max_zip_entries = 10000;
  // The PDF helper is killed after this much wall-clock time ...
  std::chrono::milliseconds pdf_wall_time{120'000};
  // ... and limited to this much processor time and address space.
  uint64_t pdf_cpu_seconds = 120;
  uint64_t pdf_address_space = 2048 * kMiB;
};

struct ExtractOptions {
  fs::path pdf_helper;  // the PDF text helper program
  ExtractLimits limits;
};

// The PDF text helper's file name; it lies beside the application.
inline constexpr const char* kPdfHelperName = "rizuzavov-pdf-text";

// The helper beside the running executable and the standard limits.
ExtractOptions default_extract_options();

struct ExtractedChunk {
  std::optional<int64_t> page;  // 1-based PDF page of the chunk's start
  std::string content;
  std::string content_norm;  // the search tokens of content, space-joined
  int64_t ord = 0;           // 0, 1, 2, ... in document order
};

// The chunks of one file (never empty), chosen by its extension among the
// supported file types. Blocking; meant for the blocking pool. Reads only
// the file (a regular one, after following links) and keeps no state.
// Errors:
//   unsupported_file  "<path>"                   the extension is not supported
//   Io                "not a regular file"       a FIFO, device or directory
//   Io                the system's reason        the file cannot be read; the
//                                                DOCX part unreadable or not UTF-8
//   parse_failed      "PDF parser crashed", "PDF parser timed out",
//                     "PDF error: …", "IO error: …", "Formating error: …",
//                     "invalid Zip archive: …", "unsupported Zip archive: …",
//                     "i/o error", "specified file not found in archive",
//                     the XML reader's description, "text larger than N MiB",
//                     "word/document.xml larger than N MiB"
//   no_text           "PDF has no extractable text (scanned image?)",
//                     "file has no text"
Result<std::vector<ExtractedChunk>> extract_document_text(const fs::path& path, const ExtractOptions& options);

// Receives the chunks of a file one by one, in order.
using ExtractedChunkReceiver = std::function<void(ExtractedChunk)>;
// The same chunks with their search texts still empty, handed to `receive`
// as they are cut, for a caller that stores the first ones while the rest
// is cut and fills in the search texts in batches (fill_search_texts). The
// errors are those above; every one of them comes before the first chunk.
Status extract_document_chunks(const fs::path& path, const ExtractOptions& options, const ExtractedChunkReceiver& receive);

// Fills in content_norm of each chunk from its content.
void fill_search_texts(std::span<ExtractedChunk> chunks);

}  // namespace zedevared_uzo::rag
