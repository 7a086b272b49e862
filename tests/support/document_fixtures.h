#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Files the extraction tests make for themselves.
namespace zedevared_uzo::rag::fixtures {

namespace fs = std::filesystem;

// A ZIP archive holding the entries (name, content) in order, deflated.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries);

// A ZIP holding `filler` empty entries and then a document part.
void write_zip_with_many_entries(const fs::path& path, size_t filler, const std::string& document);

// A DOCX whose document part is the head, `repeat` copies of the body and
// the tail; written in a stream, so the part may be far larger than memory.
void write_docx_streamed(const fs::path& path, const std::string& head, const std::string& body, uint64_t repeat,
                         const std::string& tail);

// A DOCX whose word/document.xml holds `body` inside a w:document/w:body.
void write_docx(const fs::path& path, const std::string& body);

// A PDF drawn with cairo and pango, one page per text (an empty text gives a
// blank page), in the DejaVu Sans font; the two texts "--font", "<pango font
// description>" among the pages set the font of the pages after them.
void write_pdf(const fs::path& path, const std::vector<std::string>& pages);

// A one-page PDF written by MuPDF from HTML: each line a right-to-left
// paragraph. MuPDF's text maps carry no ligature glyphs (lam-alef, the
// ligature of Allah), so the lines should avoid them.
void write_rtl_pdf_with_mupdf(const fs::path& path, const std::vector<std::string>& lines);

// A PDF whose trailer names a standard security handler whose user
// password is not empty: the document is locked.
void write_locked_pdf(const fs::path& path);

}  // namespace zedevared_uzo::rag::fixtures
