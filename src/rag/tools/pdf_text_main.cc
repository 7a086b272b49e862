// rizuzavov-pdf-text: prints the text of each page of one PDF file as frames
// on standard output. It runs as its own process, under the address-space
// and processor-time limits its parent sets, so that a document that makes
// the PDF library crash, hang or exhaust memory costs only this process.
// A page with right-to-left text is read from its glyph boxes in the
// library's reading order and put back into logical order by pdf_layout; the
// library's own page text splits words at their harakat.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "rag/pdf_layout.h"
#include "rag/pdf_protocol.h"

namespace proto = zedevared_uzo::rag::pdf_protocol;
namespace layout = zedevared_uzo::rag::pdf_layout;

namespace {

void write_all(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) std::exit(3);
}

void write_frame(char kind, std::string_view body, char error_kind = 0) {
  write_all(proto::frame_header(kind, body.size(), error_kind));
  write_all(body);
}

int report(char error_kind, const std::string& description) {
  write_frame(proto::kError, description, error_kind);
  std::fflush(stdout);
  return 0;
}

void ignore_message(const std::string&, void*) {}

// Reads the whole file in one piece (read a byte at a time, a long document
// took a fifth of the helper's time just to load). Returns why it could not.
std::optional<std::string> read_whole(const char* path, poppler::byte_array& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::strerror(errno);
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return error.message();
  data.resize(size);
  if (!in.read(data.data(), static_cast<std::streamsize>(size))) return "the file could not be read";
  return std::nullopt;
}

std::u32string to_utf32(const poppler::ustring& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) out += zedevared_uzo::take_utf16(text, i);
  return out;
}

// A glyph box turned into the frame of its word, whose text runs along x:
// the library's rotation counts quarter turns clockwise.
layout::Glyph turned(std::u32string text, const poppler::rectf& r, int rotation, double font_size) {
  switch (rotation) {
    case 1:
      return {std::move(text), r.y(), -(r.x() + r.width()), r.height(), r.width(), font_size};
    case 2:
      return {std::move(text), -(r.x() + r.width()), -(r.y() + r.height()), r.width(), r.height(), font_size};
    case 3:
      return {std::move(text), -(r.y() + r.height()), r.x(), r.height(), r.width(), font_size};
    default:
      return {std::move(text), r.x(), r.y(), r.width(), r.height(), font_size};
  }
}

// The page's text from its glyph boxes when it holds right-to-left text,
// else the library's own. The glyph boxes are built only for such a page.
std::string page_text(const poppler::page& page) {
  const std::vector<poppler::text_box> boxes = page.text_list(poppler::page::text_list_include_font);
  std::vector<std::u32string> texts;
  texts.reserve(boxes.size());
  bool rtl = false;
  for (const poppler::text_box& box : boxes) {
    texts.push_back(to_utf32(box.text()));
    rtl = rtl || layout::has_right_to_left(texts.back());
  }
  if (!rtl) {
    const poppler::byte_array text = page.text().to_utf8();
    return layout::drop_bidi_controls(std::string(text.data(), text.size()));
  }
  std::vector<layout::Word> words(boxes.size());
  for (size_t b = 0; b < boxes.size(); ++b) {
    const poppler::text_box& box = boxes[b];
    const std::u32string& text = texts[b];
    const double font_size = box.has_font_info() ? box.get_font_size() : 0;
    layout::Word& word = words[b];
    const layout::Glyph whole = turned({}, box.bbox(), box.rotation(), font_size);
    word.right = whole.x + whole.width;
    word.space_after = box.has_space_after();
    // One box per character (the library cuts a glyph of several
    // characters into equal parts).
    word.glyphs.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      word.glyphs.push_back(turned(std::u32string(1, text[i]), box.char_bbox(i), box.rotation(), font_size));
    }
  }
  return layout::page_text(words);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // The library's diagnostics would reach the application's standard error.
  poppler::set_debug_error_function(ignore_message, nullptr);

  poppler::byte_array data;
  if (const auto error = read_whole(argv[1], data)) return report(proto::kIoError, *error);

  std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&data));
  if (!doc) return report(proto::kPdfError, "the file is not a readable PDF document");
  if (doc->is_locked()) return report(proto::kPdfError, "the document is protected by a password");

  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) return report(proto::kPdfError, "page " + std::to_string(i + 1) + " cannot be read");
    write_frame(proto::kPage, page_text(*page));
  }
  write_frame(proto::kDone, {});
  return std::fflush(stdout) == 0 ? 0 : 3;
}
