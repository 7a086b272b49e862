/*
 * Turns a page's glyphs into text, and holds the character tests and edge measures the layout
 * steps share. page_text first settles the lines and their order, then derives word breaks,
 * directions, conventions and paragraph continuation from the whole page, and only then writes
 * each line. Those per-line results are matched to the lines by index, so the list must not change
 * once they are computed.
 */
#include "rag/pdf/layout.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "rag/pdf/layout_internal.h"

namespace zedevared_uzo::rag::pdf_layout {

namespace detail {

bool is_mark(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// Without the empty check a glyph of no character would count as a mark, as all_of holds for an
// empty text.
bool only_marks(const std::u32string& text) { return !text.empty() && std::ranges::all_of(text, is_mark); }

// Arabic-Indic digits have a direction class of their own, so a text of them alone holds no
// right-to-left letter.
bool is_right_to_left(char32_t c) {
  const UCharDirection d = u_charDirection(static_cast<UChar32>(c));
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

bool is_left_to_right(char32_t c) { return u_charDirection(static_cast<UChar32>(c)) == U_LEFT_TO_RIGHT; }

bool is_alef(char32_t c) { return c == U'\u0627' || c == U'\u0623' || c == U'\u0625' || c == U'\u0622'; }

bool is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool joins_next(char32_t c) {
  const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE);
  return type == U_JT_DUAL_JOINING || type == U_JT_JOIN_CAUSING;
}

bool upright_non_joining(char32_t c) {
  if (joins_next(c)) return false;
  switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_GROUP)) {
    case U_JG_ALEF:
    case U_JG_DAL:
    case U_JG_TEH_MARBUTA:
    case U_JG_TEH_MARBUTA_GOAL:
      return true;
    default:
      return false;
  }
}

bool joins_previous(char32_t c) {
  return joins_next(c) || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE) == U_JT_RIGHT_JOINING;
}

// Gives the first character that is no mark, or with `last` the final one: for a lam-alef, lam or
// alef. Returns 0 when the text is empty or all marks.
char32_t base_letter(const Unit& u, bool last) {
  char32_t found = 0;
  for (char32_t c : u.text) {
    if (is_mark(c)) continue;
    if (!last) return c;
    found = c;
  }
  return found;
}

std::pair<double, double> line_edges(const Line& line) {
  // A line without units keeps these inverted infinities, which leave the totals in text_edges
  // unchanged.
  std::pair<double, double> edges(std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity());
  for (const Unit& u : line.units) {
    edges.first = std::min(edges.first, u.x);
    edges.second = std::max(edges.second, u.x + u.width);
  }
  return edges;
}

std::pair<double, double> text_edges(const std::vector<Line>& lines) {
  std::pair<double, double> edges(std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity());
  for (const Line& line : lines) {
    const auto [left, right] = line_edges(line);
    edges.first = std::min(edges.first, left);
    edges.second = std::max(edges.second, right);
  }
  return edges;
}

}  // namespace detail

using namespace detail;

bool has_right_to_left(const std::u32string& text) { return std::ranges::any_of(text, is_right_to_left); }

std::string page_text(const std::vector<Glyph>& glyphs, const std::vector<Rule>& rules) {
  const std::vector<Line> lines = read_columns(read_cells(drawn_lines(glyphs), rules));
  const std::vector<std::vector<bool>> breaks = word_breaks(lines, rules);
  const std::vector<bool> rtl = line_directions(lines);
  const Conventions conventions = page_conventions(lines, rtl);
  // Needs both earlier results: only right-to-left lines can continue a paragraph, and the breaks
  // mark off the first word, whose width is compared with the room left on the line before.
  const std::vector<bool> continues = continued_lines(lines, rtl, breaks);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += line_text(lines[i], breaks[i], rtl[i], continues[i], conventions);
  }
  return out;
}

}  // namespace zedevared_uzo::rag::pdf_layout
