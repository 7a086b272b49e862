#pragma once

#include <string>
#include <vector>

// Puts the glyph boxes of a PDF page back into reading order. Producers
// draw right-to-left text in display order (left to right on the page), so
// a page's boxes read left to right give Arabic backwards; reversing whole
// lines character by character then turns a lam-alef ligature (one glyph
// whose text is "لا") into "ال", and harakat drawn as glyphs of their own
// land in words of their own. Here each glyph's text is kept whole, each
// mark rejoins the letter it sits on, and every line is brought from display
// order back to logical order by the inverse of the bidirectional
// reordering. Compiled into the PDF text helper as well, so it uses nothing
// but the standard library. Pure and thread-safe.
namespace zedevared_uzo::rag::pdf_layout {

// One glyph box as the PDF library gives it: its text (more than one
// character for a ligature, or with the marks the library already joined to
// it, in logical order) and its box on the page (y grows downwards).
struct Glyph {
  std::u32string text;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // The library found a word break to the right of this glyph.
  bool space_after = false;
};

// Whether the text holds a right-to-left letter (Arabic, Hebrew, Syriac,
// Thaana, N'Ko and their presentation forms).
bool has_right_to_left(const std::u32string& text);

// The page's text in UTF-8: one line per row of glyphs, top to bottom, each
// in logical order, words separated by single spaces. A row's direction is
// that of most of its letters (right to left on a tie); the digits, Latin
// words and spaces in it are placed as the bidirectional algorithm placed
// them. A space stands where the library saw a word break, or where the gap
// between two glyphs without joined marks (whose boxes the library may cut
// short) is wide. A glyph made only of combining marks joins the base glyph of its row
// whose left edge or middle lies nearest to it.
std::string page_text(const std::vector<Glyph>& glyphs);

// The text without the bidirectional embedding, override and isolate
// controls (U+202A to U+202E, U+2066 to U+2069). Input and output UTF-8.
std::string drop_bidi_controls(const std::string& text);

}  // namespace zedevared_uzo::rag::pdf_layout
