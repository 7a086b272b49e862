#include "rag/extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/text.h"
#include "db/documents.h"
#include "platform/process.h"
#include "rag/extract_parts.h"
#include "rag/normalize.h"

namespace zedevared_uzo::rag {

namespace {

enum class FileKind { kPdf, kDocx, kPlain };

// The extension after the last "." of the last component, ASCII-lowered;
// none for a name without "." or whose only "." leads.
std::optional<FileKind> file_kind(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string extension = ascii_lowercase(std::string_view(name).substr(dot + 1));
  if (!is_valid_utf8(extension)) return std::nullopt;
  if (std::find(db::kSupportedFileTypes.begin(), db::kSupportedFileTypes.end(), extension) ==
      db::kSupportedFileTypes.end()) {
    return std::nullopt;
  }
  if (extension == "pdf") return FileKind::kPdf;
  if (extension == "docx") return FileKind::kDocx;
  return FileKind::kPlain;
}

// The whole file, never more than the limit, in one buffer sized from the
// file's length (plus one byte, to see the end or a file past the limit)
// and grown only when the file turns out longer than it said.
Result<std::string> read_limited(platform::RegularFile& file, uint64_t limit) {
  uint64_t room = std::min(RZ_TRY(file.size()), limit) + 1;
  std::string out;
  size_t filled = 0;
  for (;;) {
    Status read_status;
    bool at_end = false;
    out.resize_and_overwrite(static_cast<size_t>(room), [&](char* data, size_t size) {
      while (filled < size) {
        auto n = file.read(data + filled, size - filled);
        if (!n) {
          read_status = fail(std::move(n.error()));
          break;
        }
        if (*n == 0) {
          at_end = true;
          break;
        }
        filled += *n;
      }
      return filled;
    });
    if (!read_status) return fail(std::move(read_status.error()));
    if (filled > limit) return fail(text_too_large(limit));
    if (at_end) return out;
    room = std::min(room * 2, limit + 1);
  }
}

// UTF-8 with every ill-formed sequence as U+FFFD, every U+0000 and leading
// byte-order marks removed; the text is copied only where it changes.
// A document without pages as the chunker takes it. Built in place: a
// vector built from a braced list would copy the whole text.
std::vector<PageText> one_page(std::string text) {
  std::vector<PageText> pages(1);
  pages.front().text = std::move(text);
  return pages;
}

Result<std::vector<PageText>> read_plain_text(const fs::path& path, const ExtractLimits& limits) {
  auto file = platform::RegularFile::open(path);
  if (!file) return fail(std::move(file.error()));
  auto bytes = read_limited(*file, limits.max_text_bytes);
  if (!bytes) return fail(std::move(bytes.error()));
  std::string text = utf8_lossy(std::move(*bytes));
  // A NUL is no text: a file of them must end without text, not as chunks
  // that look empty.
  if (text.find('\0') != std::string::npos) std::erase(text, '\0');
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  size_t start = 0;
  while (std::string_view(text).substr(start).starts_with(kBom)) start += kBom.size();
  if (start > 0) text.erase(0, start);
  return one_page(std::move(text));
}

Result<std::vector<PageText>> read_docx(const fs::path& path, const ExtractLimits& limits) {
  auto file = platform::RegularFile::open(path);
  if (!file) return fail(std::move(file.error()));
  auto text = extract_docx_text(*file, limits);
  if (!text) return fail(std::move(text.error()));
  return one_page(std::move(*text));
}

Result<std::vector<PageText>> read_pages(FileKind kind, const fs::path& path, const ExtractOptions& options) {
  switch (kind) {
    case FileKind::kPdf:
      return extract_pdf_pages(path, options);
    case FileKind::kDocx:
      return read_docx(path, options.limits);
    case FileKind::kPlain:
      break;
  }
  return read_plain_text(path, options.limits);
}

}  // namespace

AppError too_large(std::string_view what, uint64_t limit) {
  if (limit % kMiB == 0) return coded_error(kParseFailed, fmt::format("{} larger than {} MiB", what, limit / kMiB));
  return coded_error(kParseFailed, fmt::format("{} larger than {} bytes", what, limit));
}

AppError text_too_large(uint64_t limit) { return too_large("text", limit); }

ExtractOptions default_extract_options() {
  ExtractOptions options;
  auto self = platform::current_executable();
  options.pdf_helper = self ? self->parent_path() / kPdfHelperName : fs::path(kPdfHelperName);
  return options;
}

Status extract_document_chunks(const fs::path& path, const ExtractOptions& options, const ExtractedChunkReceiver& receive) {
  const auto kind = file_kind(path);
  if (!kind) return fail(coded_error(kUnsupportedFile, utf8_lossy(path.string())));
  auto pages = read_pages(*kind, path, options);
  if (!pages) return fail(std::move(pages.error()));
  for (PageText& page : *pages) page.text = nfkc_clean(std::move(page.text));
  int64_t ord = 0;
  chunk_text(*pages, [&](TextChunk chunk) {
    ExtractedChunk item;
    if (chunk.page) item.page = *chunk.page;
    item.content = std::move(chunk.content);
    item.ord = ord++;
    receive(std::move(item));
  });
  if (ord == 0) return fail(coded_error(kNoText, "file has no text"));
  return {};
}

void fill_search_texts(std::span<ExtractedChunk> chunks) {
  for (ExtractedChunk& chunk : chunks) chunk.content_norm = content_norm(chunk.content);
}

Result<std::vector<ExtractedChunk>> extract_document_text(const fs::path& path, const ExtractOptions& options) {
  std::vector<ExtractedChunk> chunks;
  RZ_CHECK(extract_document_chunks(path, options, [&](ExtractedChunk chunk) { chunks.push_back(std::move(chunk)); }));
  fill_search_texts(chunks);
  return chunks;
}

}  // namespace zedevared_uzo::rag
