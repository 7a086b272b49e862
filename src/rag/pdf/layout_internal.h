#pragma once

// The stages of reading a PDF page's glyphs back into text, shared by the
// files that hold them: glyphs into words and lines (layout_words.cc),
// spaces (layout_spaces.cc), direction and numbers (layout_bidi.cc) and
// columns (layout_columns.cc). page_text in layout.cc runs them in turn.

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "rag/pdf/layout.h"

namespace zedevared_uzo::rag::pdf_layout::detail {

// Neighbouring glyphs whose font sizes differ by more than this ratio belong
// to different words (a footnote mark beside the number before it).
inline constexpr double kFontSizeStep = 1.15;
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
// Whether a letter that never joins the next stands upright within its
// advance, with no tail reaching under the letter after it: alef, dal, teh
// marbuta and their kin. Fonts seldom kern the letter after them away, as
// they may after ر ز و and yeh barree, whose tails do reach.
bool upright_non_joining(char32_t c);
// Whether a letter joins the letter before it (those that join the next
// and the right-joining ones).
bool joins_previous(char32_t c);

// One base glyph (its characters in logical order) with the marks that sit
// on it; its box runs from its origin over its advance, from about its
// font's ascent above the baseline to its descent below.
struct Unit {
  std::u32string text;
  std::u32string marks;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double font_size = 0;
  int font = 0;
  double space_width = 0;  // its font's own space at this size, 0 when it has none
  // The advance of the space glyph the producer drew between it and the
  // unit left of it (0 when none).
  double space_left = 0;
  // Its place in the order the page draws its glyphs.
  size_t drawn = 0;
  unsigned code = 0;  // its base glyph's code in its font, 0 when not known
  int rotation = 0;  // its line's quarter turns
  // Its text map gives its last letter in an initial or medial presentation
  // form: the page says the letter joins the next, so no word ends after it.
  bool joins_next_form = false;
};

struct Line {
  std::vector<Unit> units;
  double top = std::numeric_limits<double>::infinity();
  double bottom = -std::numeric_limits<double>::infinity();
  // The left and right edges of the text of its column, when it is a line
  // of one column of several (else the page's text is its column).
  std::optional<std::pair<double, double>> column;
  // It is a piece of a table row put in its place with the lines of the
  // row's wrapped cells: lines beside it are not joined to it again.
  bool in_row = false;
};

// The first (or last) letter of a unit in logical order, marks skipped.
char32_t base_letter(const Unit& u, bool last);

// The left and right edges of a line's units, and of all the page's lines.
std::pair<double, double> line_edges(const Line& line);
std::pair<double, double> text_edges(const std::vector<Line>& lines);

// Glyphs into lines: the lines in the order they are drawn, each glyph's
// marks on it, drawn spaces noted on the unit right of them, units in
// display order (left to right).
std::vector<Line> drawn_lines(const std::vector<Glyph>& glyphs);
// Units in display order, left to right.
void sort_display(Line& line);

// Columns: lines of two columns read across come back column by column.
std::vector<Line> read_columns(std::vector<Line> lines);

// A rule counts as standing in the gap between two glyphs when it lies in
// the gap widened on each side by this share of the font size, but by no
// more than the gap is wide: a glyph's ink stops short of the end of its
// advance by its side bearing, and a cell's text set with no padding ends
// that close to the border (Writer, Scheherazade: the rule 0.07 pt inside
// the last letter's advance, the next cell 1.6 pt on), while inside a word,
// where the letters join (no gap), a rule never parts them.
inline constexpr double kRuleBearing = 0.05;

// The rules crossing one height of a page, for the lines of one rotation:
// each as its x, its top and its place among the page's rules, by x (of
// rules at one x, the one reaching highest first).
using ActiveRules = std::set<std::tuple<double, double, size_t>>;
inline constexpr double kNoEnd = std::numeric_limits<double>::infinity();
// A height the rules are asked about, for lines of a rotation, and what
// asked.
struct RuleQuery {
  int rotation = 0;
  double y = 0;
  size_t id = 0;
};
// Calls VISIT with each query's id and the rules crossing its height.
void sweep_rules(const std::vector<Rule>& rules, std::vector<RuleQuery> queries,
                 const std::function<void(size_t, const ActiveRules&)>& visit);

// Cells: a table cell wrapped onto lines of its own below its row's line
// (XeTeX draws them before the cells after it) is read in its place in the
// row, told by the rules that bound it.
std::vector<Line> read_cells(std::vector<Line> lines, const std::vector<Rule>& rules);

// Spaces: for each sorted line, whether a word break stands before each of
// its units (never before the first).
std::vector<std::vector<bool>> word_breaks(const std::vector<Line>& lines, const std::vector<Rule>& rules);

// Direction and numbers: whether each line reads right to left, and a
// line's text in logical order given its breaks and direction.
std::vector<bool> line_directions(const std::vector<Line>& lines);
// What a page's producer did where producers differ, told by the page.
struct Conventions {
  // Its text map gives mirrored brackets the characters of the shapes drawn,
  // not those of the text (the TeX engines).
  bool bracket_shapes = false;
  // It draws a number with its signs as one left-to-right unit among
  // right-to-left words (XeTeX: 20% with the sign right of the number).
  bool number_units = false;
};
Conventions page_conventions(const std::vector<Line>& lines, const std::vector<bool>& rtl);
// Whether each line continues the right-to-left paragraph of the line
// before it, which sets the numbers that open it.
std::vector<bool> continued_lines(const std::vector<Line>& lines, const std::vector<bool>& rtl,
                                  const std::vector<std::vector<bool>>& breaks);
std::string line_text(const Line& line, const std::vector<bool>& breaks, bool rtl, bool continues,
                      const Conventions& page);

}  // namespace zedevared_uzo::rag::pdf_layout::detail
