#pragma once

// The stages of reading a PDF page's glyph boxes back into text, shared by
// the files that hold them: cutting word boxes into glyphs and lines and
// placing marks (pdf_layout_glyphs.cc), deciding spaces and kashida
// stretches (pdf_layout_spaces.cc), direction and numbers
// (pdf_layout_bidi.cc) and columns (pdf_layout_columns.cc). page_text in
// pdf_layout.cc runs them in turn.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rag/pdf_layout.h"

namespace zedevared_uzo::rag::pdf_layout::detail {

// A space is read between two glyphs of a line when the gap between their
// boxes exceeds this share of their height (the boxes are the glyphs'
// advances, so the letters of one word touch; a space is about 0.13).
inline constexpr double kSpaceGap = 0.1;
// Neighbouring glyphs whose font sizes differ by more than this ratio belong
// to different words (a footnote mark beside the number before it).
inline constexpr double kFontSizeStep = 1.15;
// Glyphs the library cut out of one glyph with several characters (a
// ligature, a letter with its marks) share its width equally; the last one
// ends where the next glyph starts.
inline constexpr double kSameWidth = 0.03;
// Two columns are told apart by a gutter at least this many times the line
// height wide, which no glyph of either crosses.
inline constexpr double kGutter = 1.0;

bool is_mark(char32_t c);
bool only_marks(const std::u32string& text);
bool is_right_to_left(char32_t c);
bool is_left_to_right(char32_t c);
bool is_alef(char32_t c);
bool is_digit(char32_t c);

// Whether a letter joins the letter after it (the dual-joining letters and
// the tatweel).
bool joins_next(char32_t c);
// Whether a letter joins the letter before it (those that join the next
// and the right-joining ones).
bool joins_previous(char32_t c);

// One base glyph (its characters in logical order) with the marks that sit
// on it.
struct Unit {
  std::u32string text;
  std::u32string marks;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double font_size = 0;
  bool space_after = false;  // the last unit of a word the library ended with a break
  bool word_start = false;   // the first unit of a word box of the library
  // Its marks were given as text spread over the box of the glyphs drawn
  // for the letter and its marks, marks first: each mark got a share of the
  // width, and the box starts where the first mark was drawn.
  bool marks_spread = false;
  // A mark drawn after its letter ends the letter's word box: the box stops
  // where the mark was drawn, short of where the letter's glyph ends.
  bool cut_by_mark = false;
};

struct Line {
  std::vector<Unit> units;
  double top = std::numeric_limits<double>::infinity();
  double bottom = -std::numeric_limits<double>::infinity();
  // The left and right edges of the text of its column, when it is a line
  // of one column of several (else the page's text is its column).
  std::optional<std::pair<double, double>> column;
};

// The first (or last) letter of a unit in logical order, marks skipped.
char32_t base_letter(const Unit& u, bool last);

// A right-to-left glyph the library gave no width: where its advance ends is
// not known.
bool empty_right_to_left(const Unit& u);

// The left and right edges of a line's units, and of all the page's lines.
std::pair<double, double> line_edges(const Line& line);
std::pair<double, double> text_edges(const std::vector<Line>& lines);

// A lam seen drawn with no alef left of it, or an alef beginning a word: its
// letter, font size and width.
struct DrawnLetter {
  char32_t letter = 0;
  double font_size = 0;
  double width = 0;
};
// Sorted by letter.
using DrawnLetters = std::vector<DrawnLetter>;
DrawnLetters drawn_lams_and_alefs(const std::vector<Word>& words);
// The alefs seen joined to the letter before them (a letter other than lam
// that joins the next stands right of them in their word box, and no lam or
// mark left of them): their letter, font size and width.
DrawnLetters drawn_joined_alefs(const std::vector<Word>& words);

// The words with each presentation form of an Arabic letter, ligature or
// mark (U+FB50 to U+FDFF, U+FE70 to U+FEFF) in their glyphs' text replaced by
// what it stands for, in logical order; nothing when they hold none. Some
// producers' text maps give the forms the font drew rather than the letters.
std::optional<std::vector<Word>> fold_presentation_forms(const std::vector<Word>& words);

// Cutting glyphs and lines. The lines of the page, their words cut into
// units, and the glyphs of marks standing alone (see group_lines).
std::vector<Line> group_lines(const std::vector<Word>& words, std::vector<Glyph>& loose_marks);
// Puts each loose mark on the unit it sits on.
void place_marks(std::vector<Line>& lines, const std::vector<Glyph>& loose_marks);
// Units in display order, left to right.
void sort_display(Line& line);

// Columns: lines of two columns read across come back column by column.
std::vector<Line> read_columns(std::vector<Line> lines);

// Spaces: for each sorted line, whether a word break stands before each of
// its units (never before the first).
std::vector<std::vector<bool>> word_breaks(const std::vector<Line>& lines);

// Direction and numbers: whether each line reads right to left, and a
// line's text in logical order given its breaks and direction.
std::vector<bool> line_directions(const std::vector<Line>& lines);
std::string line_text(const Line& line, const std::vector<bool>& breaks, bool rtl);

}  // namespace zedevared_uzo::rag::pdf_layout::detail
