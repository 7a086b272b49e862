#pragma once

#include <optional>
#include <string>
#include <vector>

// Puts the text of a PDF page back into logical reading order. The PDF
// library finds the page's columns and blocks and gives its words line by
// line in reading order, but inside a line it gives them in display order
// (left to right on the page), and a word drawn as one run of glyphs holds
// its letters in display order too: Arabic comes out backwards. Here every
// word is cut into its glyphs, each mark rejoins the letter it sits on, a
// space is read wherever two glyphs stand apart, and every line is brought
// from display order back to logical order by ICU's inverse bidirectional
// algorithm. Compiled into the PDF text helper as well, so it uses nothing
// but the standard library and ICU. Pure and thread-safe.
namespace zedevared_uzo::rag::pdf_layout {

// One glyph box as the PDF library gives it: its text (one character, or
// more for a glyph the library did not cut, in logical order), its box on
// the page (y grows downwards) and the size of its font (0 when unknown).
struct Glyph {
  std::u32string text;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double font_size = 0;
};

// One word box of the library, in the order the library lists them: its
// glyphs left to right, in a frame turned with the word so that its text
// runs along x, and the right edge of the whole box when known: the library
// cuts a letter's box short where marks drawn on it begin.
struct Word {
  std::vector<Glyph> glyphs;
  std::optional<double> right;
  // The library saw a word break after this word.
  bool space_after = false;
};

// Whether the text holds a right-to-left letter (Arabic, Hebrew, Syriac,
// Thaana, N'Ko and their presentation forms).
bool has_right_to_left(const std::u32string& text);

// The page's text in UTF-8: one line per line of the library, in the
// library's order, each in logical order with single spaces between words;
// but lines of two columns that the library reads across (side by side at
// one height, clear of one gutter) come column by column, and a table whose
// columns the library gives one after the other (a run of lines, then lines
// beside its last ones at their heights) comes row by row.
// A presentation form of an Arabic letter, ligature or mark in a glyph's
// text (some text maps give the shape the font drew) reads as what it stands
// for, a ligature's letters in logical order, before any rule below.
// A word that stands mostly within the height of the word before it
// continues that word's line. A glyph made only of combining marks joins the
// base glyph whose left edge or middle lies nearest to it, on the line whose
// middle is nearest; a mark the library wrote right after a letter of the
// same word stays on that letter. A space stands:
//  - where the gap between two glyphs is wide; beside a glyph with joined
//    marks only where the library saw a break too; between unmarked glyphs
//    from half the page's word space at that font size on, or from a tenth
//    of their height where that is wider, but never beyond the narrowest a
//    justified line shrinks a space (the gap some fonts leave after ر or و
//    inside a word is narrower);
//  - after teh marbuta or alef maksura, before any Arabic letter (a font may
//    kern that space to almost nothing);
//  - right to left, before a glyph whose marks were spread over its box
//    (which then starts where its first mark was drawn), placed by the
//    widths the page shows for its letter unmarked: its glyph ends where the
//    next box of its word starts when that one holds an unmarked letter, at
//    its box's end when it ends its word box, or else where the next marked
//    glyph, placed the same way, begins; taken back from there by the width
//    of the shape that ends a word, about a word space between the glyphs
//    is a space, and taken back by the joined shape (or before punctuation)
//    no gap is none;
//  - else right to left, where the glyph right of the gap had its marks spread
//    over its box (which then starts where its first mark was drawn), only
//    beyond what a mark's offset reaches on that letter, judged by whether
//    the letter joins the next one (and, for a lam, whether the alef after
//    it was given no width, as the alef of their ligature is);
//  - after a right-to-left glyph given no width, only where the gap holds a
//    letter and a space;
//  - where the font size changes (a footnote mark beside a number) and where
//    a Western digit meets an Arabic letter;
// but not in a kashida stretch: on a justified line (one of two or more of
// its column set from edge to edge: every column has a widest line touching
// both its edges) whose spaces keep their natural width, a gap between two
// letters that join, wider than the line's spaces after letters that never
// join, lies inside a word; so does, on a
// page with such stretches, a gap after a letter drawn as wide as it is drawn
// joined to the next letter inside words and never as wide unjoined.
// A line's direction is that of most of its letters (right to left on a
// tie), but a line with right-to-left letters is right to left when it keeps
// to the right edge of the page's text only, or when most of the page's
// other lines are right to left and it does not keep to the left edge only;
// a line without letters takes the direction of most of the page's lines.
// Its digits, Latin words and spaces are placed as the bidirectional
// algorithm placed them: in a right-to-left line a number whose nearest
// letters are right to left was set as a number of its own (5-0 and
// 10 20 30 read right to left), one beside a Latin word with that word; a
// footnote mark drawn left of its number in a right-to-left line reads after
// that number. Two touching glyphs of a lam and an alef as wide as each other
// are one cut lam-alef ligature unless the page shows that lam or that alef
// drawn alone at the same width; a lam with marks and a narrower alef
// touching it are one unless the page shows that alef joined to the letter
// before it at the same width.
std::string page_text(const std::vector<Word>& words);

// The text without the bidirectional embedding, override and isolate
// controls (U+202A to U+202E, U+2066 to U+2069). Input and output UTF-8.
std::string drop_bidi_controls(const std::string& text);

}  // namespace zedevared_uzo::rag::pdf_layout
