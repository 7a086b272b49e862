#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "platform/file_read.h"
#include "rag/chunk.h"
#include "rag/extract.h"

// The per-kind readers behind extract_document_text.
namespace zedevared_uzo::rag {

// parse_failed "<what> larger than N MiB" for the limit in bytes ("N bytes"
// when it is no whole number of MiB).
AppError too_large(std::string_view what, uint64_t limit);
// parse_failed "text larger than N MiB".
AppError text_too_large(uint64_t limit);

// The text of "word/document.xml" in a DOCX file, by the document event
// rules (runs, tabs, breaks, paragraph ends).
Result<std::string> extract_docx_text(platform::RegularFile& file, const ExtractLimits& limits);

// The pages with text of a PDF file, numbered from 1 (gaps kept), through
// the helper process.
Result<std::vector<PageText>> extract_pdf_pages(const fs::path& path, const ExtractOptions& options);

}  // namespace zedevared_uzo::rag
