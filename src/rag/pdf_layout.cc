#include "rag/pdf_layout.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

#include "core/text.h"

namespace zedevared_uzo::rag::pdf_layout {

namespace {

// A space is read between two glyphs of a line when the gap between their
// boxes exceeds this share of their height (the boxes are the glyphs'
// advances, so the letters of one word touch; a space is about 0.13).
constexpr double kSpaceGap = 0.1;
// Neighbouring glyphs whose font sizes differ by more than this ratio belong
// to different words (a footnote mark beside the number before it).
constexpr double kFontSizeStep = 1.15;
// A kashida-justified line keeps its word spaces at the font's natural width
// and stretches words between two joined letters instead, so such a stretch
// is about as wide as a space. A gap between two letters that join is read
// as a stretch only on a justified line whose sure spaces (after a letter
// that never joins the next) are all about as wide as the page's narrowest,
// and only when it is wider than each of them by this share of the height
// (about 0.12 pt at 13 pt), and narrower than a gutter. A line whose word boxes hold a glyph each was
// placed glyph by glyph, with gaps that differ from letter to letter: it is
// left alone.
constexpr double kStretchMargin = 0.007;
// A line whose sure spaces differ by more than this share of the height was
// laid out glyph by glyph or justified by widening its spaces: it holds no
// stretched word. So does a line whose middle sure space is wider than the
// page's narrowest middle by more than this.
constexpr double kEvenSpaces = 0.012;
constexpr double kWidenedSpaces = 0.008;
// Two glyphs of one letter are of one shape when their font sizes and widths
// differ by less than this (in points; the library computes both from the
// same font's figures).
constexpr double kSameShape = 1e-3;
// Two columns are told apart by a gutter at least this many times the line
// height wide, which no glyph of either crosses.
constexpr double kGutter = 1.0;
// Lines of columns follow each other at most this many line heights apart
// (the rows of a table may stand further apart).
constexpr double kColumnStep = 2.0;
// Glyphs the library cut out of one glyph with several characters (a
// ligature, a letter with its marks) share its width equally; the last one
// ends where the next glyph starts.
constexpr double kSameWidth = 0.03;
// A mark given a width above this share of its height was spread over its
// letter's box with it (marks themselves take no advance).
constexpr double kSpreadMark = 0.02;
// How far, as shares of the font size, the first mark of a letter may stand
// right of where the letter begins: after a letter that never joins the next
// one, after one that may, and after a lam before an alef.
constexpr double kMarkReachNonJoining = 0.2;
constexpr double kMarkReachJoining = 0.36;
constexpr double kMarkReachLamAlef = 0.45;
// Two glyphs this share of their height apart stand at one place.
constexpr double kSamePlace = 0.02;
// The gap after a right-to-left glyph of no width that makes a word break,
// as a share of the font size: a narrow letter (an alef) and a space.
constexpr double kEmptyLetterGap = 0.35;
// The narrowest word space of a justified line, as a share of the height.
constexpr double kNarrowSpace = 0.02;
// The gap, as a share of the font size, beyond which the library cuts words.
constexpr double kLibraryWordGap = 0.1;

bool is_mark(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

bool only_marks(const std::u32string& text) {
  return !text.empty() && std::ranges::all_of(text, is_mark);
}

bool is_right_to_left(char32_t c) {
  const UCharDirection d = u_charDirection(static_cast<UChar32>(c));
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

bool is_left_to_right(char32_t c) { return u_charDirection(static_cast<UChar32>(c)) == U_LEFT_TO_RIGHT; }

bool is_alef(char32_t c) { return c == U'\u0627' || c == U'\u0623' || c == U'\u0625' || c == U'\u0622'; }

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
};

struct Line {
  std::vector<Unit> units;
  double top = std::numeric_limits<double>::infinity();
  double bottom = -std::numeric_limits<double>::infinity();
  // The left and right edges of the text of its column, when it is a line
  // of one column of several (else the page's text is its column).
  std::optional<std::pair<double, double>> column;
};

// Whether glyphs [first, last) of a word are the pieces of one glyph of
// several characters, in logical order: the library cuts such a glyph into
// equal widths. Told apart from letters drawn one by one by what they hold:
// one letter with marks (a letter drawn with its harakat), the lam-alef
// ligature (two letters drawn apart would stand the other way round, alef to
// the left) or the ligature of the word Allah.
bool one_glyph(const std::vector<Glyph>& g, size_t first, size_t last) {
  if (last - first < 2) return false;
  std::u32string letters;
  bool marks = false;
  for (size_t i = first; i < last; ++i) {
    for (char32_t c : g[i].text) {
      if (is_mark(c)) {
        marks = true;
      } else {
        letters += c;
      }
    }
  }
  const bool lam_alef = letters.size() == 2 && letters[0] == U'\u0644' && is_alef(letters[1]);
  return (marks && letters.size() == 1) || lam_alef || letters == U"\u0644\u0644\u0647";
}

// Whether glyph `next` could be a further piece of the glyph starting at
// `first`: as wide (the last piece ends where the next glyph starts, so it
// may differ a little) and touching the one before it.
bool same_piece(const std::vector<Glyph>& g, size_t first, size_t next) {
  const double w = g[first].width;
  return std::abs(g[next].width - w) <= kSameWidth * w + 1e-3 &&
         std::abs(g[next].x - (g[next - 1].x + g[next - 1].width)) < 1e-3;
}

// The units of a word, and the glyphs of marks standing alone, to be placed
// on the letter below them.
void cut_word(const Word& word, std::vector<Unit>& units, std::vector<Glyph>& loose_marks) {
  const std::vector<Glyph>& g = word.glyphs;
  const size_t first_unit = units.size();
  for (size_t i = 0; i < g.size();) {
    size_t end = i + 1;
    while (end < g.size() && same_piece(g, i, end)) ++end;
    while (end > i + 1 && !one_glyph(g, i, end)) --end;
    Unit u{{}, {}, g[i].x, g[i].y, 0, g[i].height, g[i].font_size};
    for (size_t k = i; k < end; ++k) {
      u.text += g[k].text;
      u.width = g[k].x + g[k].width - u.x;
      if (only_marks(g[k].text) && g[k].width > kSpreadMark * g[k].height) u.marks_spread = true;
    }
    if (only_marks(u.text) && units.size() > first_unit) {
      // The library writes a mark after the letter it merged it with.
      Unit& letter = units.back();
      letter.marks += u.text;
      letter.width = std::max(letter.width, u.x + u.width - letter.x);
      letter.marks_spread = letter.marks_spread || u.marks_spread;
    } else if (only_marks(u.text)) {
      loose_marks.push_back({u.text, u.x, u.y, u.width, u.height, u.font_size});
    } else if (!u.text.empty()) {
      units.push_back(std::move(u));
    }
    i = end;
  }
  if (!units.empty() && word.right) {
    Unit& last = units.back();
    last.width = std::max(last.width, *word.right - last.x);
  }
  if (!units.empty()) units.back().space_after = word.space_after;
  if (first_unit < units.size()) units[first_unit].word_start = true;
}

// The lines of the page: a word continues the line of the word before it
// when it stands mostly within that word's height. The library gives the
// lines of a block one below the other, so only pieces of one line (a word
// cut at its marks, a footnote mark) and cells side by side on one row meet
// here. A letter whose box took in a mark stands a little off its line: it
// is compared with its neighbour alone, so it never pulls two lines together.
std::vector<Line> group_lines(const std::vector<Word>& words, std::vector<Glyph>& loose_marks) {
  std::vector<Line> lines;
  double last_top = 0;
  double last_bottom = 0;
  for (const Word& word : words) {
    std::vector<Unit> units;
    cut_word(word, units, loose_marks);
    if (units.empty()) continue;
    double top = std::numeric_limits<double>::infinity();
    double bottom = -top;
    for (const Unit& u : units) {
      top = std::min(top, u.y);
      bottom = std::max(bottom, u.y + u.height);
    }
    const double overlap = std::min(bottom, last_bottom) - std::max(top, last_top);
    if (lines.empty() || overlap < 0.5 * std::min(bottom - top, last_bottom - last_top)) lines.emplace_back();
    last_top = top;
    last_bottom = bottom;
    Line& line = lines.back();
    line.top = std::min(line.top, top);
    line.bottom = std::max(line.bottom, bottom);
    for (Unit& u : units) line.units.push_back(std::move(u));
  }
  return lines;
}

// Each loose mark joins the line whose middle is nearest, and there the unit
// whose left edge (where a zero-width mark drawn before its letter stands)
// or middle (where one drawn after it stands) is nearest. Lines' boxes may
// overlap (a letter with a mark above stands taller), their middles do not.
void place_marks(std::vector<Line>& lines, const std::vector<Glyph>& loose_marks) {
  std::vector<double> middles;
  for (const Line& line : lines) {
    std::vector<double> m;
    for (const Unit& u : line.units) m.push_back(u.y + u.height / 2);
    std::ranges::nth_element(m, m.begin() + static_cast<std::ptrdiff_t>(m.size() / 2));
    middles.push_back(m[m.size() / 2]);
  }
  for (const Glyph& mark : loose_marks) {
    const double mx = mark.x + mark.width / 2;
    const double my = mark.y + mark.height / 2;
    size_t nearest_line = lines.size();
    for (size_t l = 0; l < lines.size(); ++l) {
      if (nearest_line == lines.size() || std::abs(middles[l] - my) < std::abs(middles[nearest_line] - my)) {
        nearest_line = l;
      }
    }
    if (nearest_line == lines.size()) continue;
    Unit* nearest = nullptr;
    double best = std::numeric_limits<double>::infinity();
    for (Unit& u : lines[nearest_line].units) {
      const double dx = std::min(std::abs(mx - u.x), std::abs(mx - (u.x + u.width / 2)));
      if (dx < best) {
        best = dx;
        nearest = &u;
      }
    }
    nearest->marks += mark.text;
  }
}

bool is_western_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// A Western digit drawn right against an Arabic letter (a footnote's number
// at the head of its note): no Arabic word holds both.
bool digit_meets_arabic(const Unit& left, const Unit& right) {
  const char32_t a = left.text.back();
  const char32_t b = right.text.front();
  return (is_western_digit(a) && is_right_to_left(b)) || (is_right_to_left(a) && is_western_digit(b));
}

// A right-to-left glyph the library gave no width: where its advance ends is
// not known.
bool empty_right_to_left(const Unit& u) {
  return u.width < kSameWidth && std::ranges::any_of(u.text, is_right_to_left);
}

// The first (or last) letter of a unit in logical order, marks skipped.
char32_t base_letter(const Unit& u, bool last) {
  char32_t found = 0;
  for (char32_t c : u.text) {
    if (is_mark(c)) continue;
    if (!last) return c;
    found = c;
  }
  return found;
}

// Whether a letter joins the letter after it (the dual-joining letters and
// the tatweel).
bool joins_next(char32_t c) {
  const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE);
  return type == U_JT_DUAL_JOINING || type == U_JT_JOIN_CAUSING;
}

// Right to left, a unit whose marks were drawn before its letter starts
// where its first mark starts: the gap to the letter left of it (the next
// letter of the text) widens by the mark's offset. Such a gap is a word
// break only when it exceeds what a mark's offset reaches on that letter:
// less after a letter that never joins the next one, more after one that
// may be joined, most after a lam before an alef (their ligature is wide).
std::optional<bool> marked_break(const Unit& left, const Unit& right, double gap) {
  if (!right.marks_spread || right.font_size <= 0) return std::nullopt;
  const char32_t before = base_letter(right, true);
  const char32_t after = base_letter(left, false);
  if (!is_right_to_left(before) || !is_right_to_left(after)) return std::nullopt;
  double reach = kMarkReachNonJoining;
  if (joins_next(before)) reach = before == U'\u0644' && is_alef(after) ? kMarkReachLamAlef : kMarkReachJoining;
  return gap > reach * right.font_size;
}

bool word_break(const Unit& left, const Unit& right) {
  const double gap = right.x - (left.x + left.width);
  if (const auto b = marked_break(left, right, gap)) return *b;
  // After a letter given no width the gap holds the letter itself: a break
  // needs room for a letter and a space.
  if (empty_right_to_left(left) && is_right_to_left(base_letter(right, true)) && left.font_size > 0) {
    return gap > kEmptyLetterGap * left.font_size;
  }
  // The library cuts words at gaps wider than a tenth of the font size; a
  // break it saw at a narrower gap between unmarked letters comes from a
  // space drawn there (a justified line may leave it that narrow).
  if (left.space_after && gap > kNarrowSpace * std::min(left.height, right.height) &&
      gap < kLibraryWordGap * left.font_size && left.marks.empty() && right.marks.empty() &&
      !std::ranges::any_of(left.text, is_mark) && !std::ranges::any_of(right.text, is_mark)) {
    return true;
  }
  // Marks the library joined to a letter cut its box short where they begin,
  // which widens the gap after it: there the library must see a break too.
  const bool marked = std::ranges::any_of(left.text, is_mark) || std::ranges::any_of(right.text, is_mark);
  if (gap > kSpaceGap * std::min(left.height, right.height) && (!marked || left.space_after)) return true;
  if (digit_meets_arabic(left, right)) return true;
  if (left.font_size > 0 && right.font_size > 0) {
    const double ratio = std::max(left.font_size, right.font_size) / std::min(left.font_size, right.font_size);
    if (ratio > kFontSizeStep) return true;
  }
  return false;
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// A unit as it stands in display order: a right-to-left glyph of several
// letters with their clusters (a letter and the marks after it) reversed,
// which the reordering turns round again keeping each mark after its letter.
void append_display(std::u16string& out, const Unit& u) {
  const std::u32string text = u.text + u.marks;
  if (!std::ranges::any_of(text, is_right_to_left)) {
    for (char32_t c : text) append_utf16(out, c);
    return;
  }
  std::vector<std::u32string> clusters;
  for (char32_t c : text) {
    if (is_mark(c) && !clusters.empty()) {
      clusters.back() += c;
    } else {
      clusters.emplace_back(1, c);
    }
  }
  for (auto it = clusters.rbegin(); it != clusters.rend(); ++it) {
    for (char32_t c : *it) append_utf16(out, c);
  }
}

std::string to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) append_utf8(out, take_utf16(text, i));
  return out;
}

// Arabic-Indic digits and their separators, and the Hebrew letters that
// stand in for them while a left-to-right line is reordered.
constexpr char16_t kArabicDigitZero = u'\u0660';
constexpr char16_t kArabicThousands = u'\u066C';
constexpr char16_t kStandInZero = u'\u05D0';

bool is_arabic_number(char16_t c) { return c >= kArabicDigitZero && c <= kArabicThousands && c != u'\u066A'; }

// In a left-to-right line, Arabic-Indic digits belong with the Arabic words
// beside them, as the forward algorithm places them (its Arabic numbers);
// the inverse algorithm counts every digit as left to right. Each run of
// them passes through as right-to-left letters, turned round beforehand so
// that it comes out in the order it was drawn. False when the line holds the
// stand-in letters itself.
bool stand_in_arabic_numbers(std::u16string& display) {
  const char16_t last = kStandInZero + (kArabicThousands - kArabicDigitZero);
  if (std::ranges::any_of(display, [&](char16_t c) { return c >= kStandInZero && c <= last; })) return false;
  for (size_t i = 0; i < display.size();) {
    if (!is_arabic_number(display[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < display.size() && is_arabic_number(display[end])) ++end;
    std::reverse(display.begin() + static_cast<std::ptrdiff_t>(i), display.begin() + static_cast<std::ptrdiff_t>(end));
    for (; i < end; ++i) display[i] = static_cast<char16_t>(display[i] - kArabicDigitZero + kStandInZero);
  }
  return true;
}

void restore_arabic_numbers(std::u16string& logical) {
  const char16_t last = kStandInZero + (kArabicThousands - kArabicDigitZero);
  for (char16_t& c : logical) {
    if (c >= kStandInZero && c <= last) c = static_cast<char16_t>(c - kStandInZero + kArabicDigitZero);
  }
}

// Display order back to logical order: the inverse of the bidirectional
// reordering, digits kept in the order they were drawn.
std::u16string to_logical(std::u16string display, bool rtl) {
  const bool stand_ins = !rtl && stand_in_arabic_numbers(display);
  std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), ubidi_close);
  UErrorCode status = U_ZERO_ERROR;
  ubidi_setReorderingMode(bidi.get(), UBIDI_REORDER_INVERSE_NUMBERS_AS_L);
  ubidi_setPara(bidi.get(), display.data(), static_cast<int32_t>(display.size()), rtl ? 1 : 0, nullptr, &status);
  std::u16string out(display.size() + 1, u'\0');
  const int32_t n = ubidi_writeReordered(bidi.get(), out.data(), static_cast<int32_t>(out.size()),
                                         UBIDI_KEEP_BASE_COMBINING | UBIDI_REMOVE_BIDI_CONTROLS | UBIDI_DO_MIRRORING,
                                         &status);
  if (U_FAILURE(status)) {
    out = display;
  } else {
    out.resize(static_cast<size_t>(n));
  }
  if (stand_ins) restore_arabic_numbers(out);
  return out;
}

// The letters of each direction in a line.
std::pair<size_t, size_t> letter_counts(const Line& line) {
  size_t right = 0;
  size_t left = 0;
  for (const Unit& u : line.units) {
    for (char32_t c : u.text) {
      right += is_right_to_left(c) ? 1 : 0;
      left += is_left_to_right(c) ? 1 : 0;
    }
  }
  return {right, left};
}

// Units in display order, left to right. A ligature may come as a letter of
// full width and a letter of none at the same place (or a hair's breadth
// apart); in right-to-left text the one of no width stands for the letter
// drawn further left.
void sort_display(Line& line) {
  for (Unit& u : line.units) {
    if (!empty_right_to_left(u)) continue;
    for (const Unit& other : line.units) {
      if (!empty_right_to_left(other) && std::abs(other.x - u.x) < kSamePlace * u.height) u.x = other.x;
    }
  }
  auto key = [](const Unit& u) { return std::pair(u.x, empty_right_to_left(u) ? 0 : 1); };
  std::ranges::stable_sort(line.units, [&](const Unit& a, const Unit& b) { return key(a) < key(b); });
}

// Whether a letter joins the letter before it (those that join the next
// and the right-joining ones).
bool joins_previous(char32_t c) {
  return joins_next(c) || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE) == U_JT_RIGHT_JOINING;
}

// The gap between two neighbouring units as a share of their height.
double gap_share(const Unit& left, const Unit& right) {
  return (right.x - (left.x + left.width)) / std::min(left.height, right.height);
}

bool right_to_left_pair(const Unit& left, const Unit& right) {
  return std::ranges::any_of(left.text, is_right_to_left) && std::ranges::any_of(right.text, is_right_to_left);
}

// Whether the letters either side of a gap of right-to-left text could be
// joined: the one on the right, read first, joins the next and the one on the
// left joins the one before.
bool could_join(const Unit& left, const Unit& right) {
  auto letter = [](const std::u32string& text, bool last) {
    std::u32string letters;
    std::ranges::copy_if(text, std::back_inserter(letters), [](char32_t c) { return !is_mark(c); });
    return letters.empty() ? U'\0' : last ? letters.back() : letters.front();
  };
  return joins_next(letter(right.text, true)) && joins_previous(letter(left.text, false));
}

// The gaps of a line's right-to-left text that are surely spaces: wide, after
// a letter that cannot join the next.
std::vector<double> sure_spaces(const Line& line) {
  std::vector<double> out;
  for (size_t i = 1; i < line.units.size(); ++i) {
    const Unit& left = line.units[i - 1];
    const Unit& right = line.units[i];
    const double gap = gap_share(left, right);
    if (gap > kSpaceGap && right_to_left_pair(left, right) && !could_join(left, right)) out.push_back(gap);
  }
  return out;
}

double median(std::vector<double> values) {
  std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2));
  return values[values.size() / 2];
}

// A letter as drawn: its character, font size and width. A letter joined to
// the next is drawn in a shape of its own (initial or medial), mostly of
// another width than its final or isolated shape.
struct Shape {
  char32_t letter = 0;
  double font_size = 0;
  double width = 0;
};

// The shapes a page's letters were seen in, joined to the next letter inside
// a word box, or not (before punctuation, at the end of a line).
struct Shapes {
  std::vector<Shape> joined;
  std::vector<Shape> unjoined;
};

std::optional<Shape> shape_of(const Unit& u) {
  if (u.text.size() != 1) return std::nullopt;
  return Shape{u.text[0], u.font_size, u.width};
}

bool seen(const std::vector<Shape>& shapes, const Shape& s) {
  return std::ranges::any_of(shapes, [&](const Shape& t) {
    return t.letter == s.letter && std::abs(t.font_size - s.font_size) < kSameShape &&
           std::abs(t.width - s.width) < kSameShape;
  });
}

// The shapes of the letters of sorted lines that join the next letter.
Shapes page_shapes(const std::vector<Line>& lines) {
  Shapes out;
  for (const Line& line : lines) {
    for (size_t i = 0; i < line.units.size(); ++i) {
      const std::optional<Shape> s = shape_of(line.units[i]);
      if (!s || !joins_next(s->letter)) continue;
      if (i == 0) {
        out.unjoined.push_back(*s);  // the last letter of a right-to-left line
        continue;
      }
      const Unit& left = line.units[i - 1];
      if (line.units[i].word_start || left.text.empty()) continue;
      (joins_previous(left.text.front()) ? out.joined : out.unjoined).push_back(*s);
    }
  }
  return out;
}

// For each unit of a sorted line, whether the gap before it is a kashida
// stretch inside a word rather than a space: between letters that could
// join, narrower than a gutter, and either wider than the line's sure spaces
// or, given the shapes of a page with stretches of the first kind, after a
// letter drawn in a shape seen only joined to a next letter (a line stretched
// a little has stretches narrower than its spaces). `natural` is the
// narrowest middle sure space of the page's lines (0 when it has none).
std::vector<bool> stretches(const Line& line, bool justified, double natural, const Shapes* shapes) {
  std::vector<bool> out(line.units.size(), false);
  const std::vector<double> sure = sure_spaces(line);
  const auto boxes = static_cast<size_t>(std::ranges::count_if(line.units, &Unit::word_start));
  if (!justified || 2 * line.units.size() < 3 * boxes || sure.empty() || natural <= 0 ||
      median(sure) > natural + kWidenedSpaces) {
    return out;
  }
  const auto [narrowest, widest] = std::ranges::minmax(sure);
  if (widest - narrowest > kEvenSpaces) return out;
  for (size_t i = 1; i < line.units.size(); ++i) {
    const Unit& left = line.units[i - 1];
    const Unit& right = line.units[i];
    const double gap = gap_share(left, right);
    if (!right_to_left_pair(left, right) || !could_join(left, right) || gap >= kGutter) continue;
    const std::optional<Shape> shape = shape_of(right);
    out[i] = gap > widest + kStretchMargin ||
             (shapes && shape && seen(shapes->joined, *shape) && !seen(shapes->unjoined, *shape));
  }
  return out;
}

bool is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// A footnote mark (a smaller digit) drawn right against the left of the
// number it follows in a right-to-left line: the two were set as runs of
// their own, right to left, where the reordering would read them as one run
// of digits left to right. (A mark drawn right of its number was set in one
// run with it, left to right, and reads back as it stands.)
bool mark_left_of_number(const Unit& left, const Unit& right) {
  if (left.text.empty() || right.text.empty() || !is_digit(left.text.back()) || !is_digit(right.text.front())) {
    return false;
  }
  return left.font_size > 0 && right.font_size / left.font_size > kFontSizeStep;
}

std::string line_text(const Line& line, const std::vector<bool>& stretched, bool rtl) {
  std::u16string display;
  for (size_t i = 0; i < line.units.size(); ++i) {
    if (i > 0 && !stretched[i] && word_break(line.units[i - 1], line.units[i])) {
      display += u' ';
      // A right-to-left mark keeps the two runs apart.
      if (rtl && mark_left_of_number(line.units[i - 1], line.units[i])) display += u'\u200F';
    }
    append_display(display, line.units[i]);
  }
  return to_utf8(to_logical(display, rtl));
}

// The widest gap between neighbouring units of a sorted line, from the right
// edge of one to the left edge of the next; empty when it is narrower than a
// gutter.
std::optional<std::pair<double, double>> widest_gap(const Line& line) {
  std::optional<std::pair<double, double>> out;
  const double height = line.bottom - line.top;
  for (size_t i = 1; i < line.units.size(); ++i) {
    const double from = line.units[i - 1].x + line.units[i - 1].width;
    const double to = line.units[i].x;
    if (to - from >= kGutter * height && (!out || to - from > out->second - out->first)) out = std::pair(from, to);
  }
  return out;
}

// How many gaps of a gutter's width a sorted line holds.
size_t gutter_count(const Line& line) {
  size_t n = 0;
  const double height = line.bottom - line.top;
  for (size_t i = 1; i < line.units.size(); ++i) {
    n += line.units[i].x - (line.units[i - 1].x + line.units[i - 1].width) >= kGutter * height ? 1 : 0;
  }
  return n;
}

// Which side of the band [from, to] a line keeps to: -1 left, 1 right, 0
// when it crosses the band or stands on both sides.
int side_of(const Line& line, double from, double to) {
  bool left = false;
  bool right = false;
  for (const Unit& u : line.units) {
    if (u.x + u.width <= from) {
      left = true;
    } else if (u.x >= to) {
      right = true;
    } else {
      return 0;
    }
  }
  return left == right ? 0 : left ? -1 : 1;
}

// A page set in two columns whose lines stand side by side: the library
// reads such lines across, a line of one column beside the line of the other
// at the same height, or in turns. A run of lines that all keep clear of one
// band at least a gutter wide, two or more of them standing on both sides of
// it, is read column by column: the right one first where most of its
// letters are right to left. Each line of the run stands within two line
// heights of the one before it; a row with two such gaps or more is a
// table's, read across as it stands.
std::vector<Line> read_columns(std::vector<Line> lines) {
  std::vector<Line> out;
  for (size_t i = 0; i < lines.size();) {
    std::optional<std::pair<double, double>> band = widest_gap(lines[i]);
    if (!band) {
      out.push_back(std::move(lines[i++]));
      continue;
    }
    size_t end = i + 1;
    size_t both = 1;
    bool table = gutter_count(lines[i]) > 1;
    for (; end < lines.size(); ++end) {
      const double height = lines[end].bottom - lines[end].top;
      if (std::abs(lines[end].top - lines[end - 1].top) > kColumnStep * height) break;
      if (side_of(lines[end], band->first, band->second) != 0) continue;
      const std::optional<std::pair<double, double>> gap = widest_gap(lines[end]);
      const double from = gap ? std::max(gap->first, band->first) : 0;
      const double to = gap ? std::min(gap->second, band->second) : 0;
      if (!gap || to - from < kGutter * (lines[end].bottom - lines[end].top)) break;
      band = std::pair(from, to);
      ++both;
      table = table || gutter_count(lines[end]) > 1;
    }
    if (both < 2 || table) {
      for (; i < end; ++i) out.push_back(std::move(lines[i]));
      continue;
    }
    std::vector<Line> left;
    std::vector<Line> right;
    size_t right_to_left = 0;
    size_t left_to_right = 0;
    for (; i < end; ++i) {
      Line l;
      Line r;
      for (Unit& u : lines[i].units) {
        Line& part = u.x >= band->second ? r : l;
        part.top = std::min(part.top, u.y);
        part.bottom = std::max(part.bottom, u.y + u.height);
        for (char32_t c : u.text) {
          right_to_left += is_right_to_left(c) ? 1 : 0;
          left_to_right += is_left_to_right(c) ? 1 : 0;
        }
        part.units.push_back(std::move(u));
      }
      if (!l.units.empty()) left.push_back(std::move(l));
      if (!r.units.empty()) right.push_back(std::move(r));
    }
    auto by_top = [](const Line& a, const Line& b) { return a.top < b.top; };
    std::ranges::stable_sort(left, by_top);
    std::ranges::stable_sort(right, by_top);
    if (right_to_left >= left_to_right) std::swap(left, right);
    for (std::vector<Line>* column : {&left, &right}) {
      std::pair<double, double> edges(std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity());
      for (const Line& line : *column) {
        edges.first = std::min(edges.first, line.units.front().x);
        edges.second = std::max(edges.second, line.units.back().x + line.units.back().width);
      }
      for (Line& line : *column) {
        line.column = edges;
        out.push_back(std::move(line));
      }
    }
  }
  return out;
}

}  // namespace

bool has_right_to_left(const std::u32string& text) { return std::ranges::any_of(text, is_right_to_left); }

std::string page_text(const std::vector<Word>& words) {
  std::vector<Glyph> loose_marks;
  std::vector<Line> lines = group_lines(words, loose_marks);
  place_marks(lines, loose_marks);
  for (Line& line : lines) sort_display(line);
  lines = read_columns(std::move(lines));
  double natural_space = std::numeric_limits<double>::infinity();
  for (const Line& line : lines) {
    const std::vector<double> sure = sure_spaces(line);
    if (!sure.empty()) natural_space = std::min(natural_space, median(sure));
  }
  if (std::isinf(natural_space)) natural_space = 0;
  // A line's direction is its paragraph's: a line with right-to-left letters
  // that keeps to the right edge of the page's text and not to its left is
  // right to left (an Arabic heading with more Latin letters than Arabic
  // ones); any other line goes with most of its letters (right to left on a
  // tie). Some producers set the last line of a right-to-left paragraph
  // against the left edge, so that edge tells nothing.
  double left_edge = std::numeric_limits<double>::infinity();
  double right_edge = -left_edge;
  for (const Line& line : lines) {
    for (const Unit& u : line.units) {
      left_edge = std::min(left_edge, u.x);
      right_edge = std::max(right_edge, u.x + u.width);
    }
  }
  std::vector<bool> rtl;
  std::vector<bool> justified;
  for (const Line& line : lines) {
    const auto [right, left] = letter_counts(line);
    double line_left = std::numeric_limits<double>::infinity();
    double line_right = -line_left;
    for (const Unit& u : line.units) {
      line_left = std::min(line_left, u.x);
      line_right = std::max(line_right, u.x + u.width);
    }
    const double near = line.bottom - line.top;
    const auto [column_left, column_right] = line.column.value_or(std::pair(left_edge, right_edge));
    const bool at_left = line_left - column_left < near;
    const bool at_right = column_right - line_right < near;
    rtl.push_back((right > 0 && right >= left) || (right > 0 && at_right && !at_left));
    // A line set from one edge of the text to the other, to within a space.
    justified.push_back(line_left - column_left < kSpaceGap * near && column_right - line_right < kSpaceGap * near);
  }
  // Letters' shapes tell stretches only on a page whose lines show some by
  // their width: elsewhere a final shape as wide as a joined one would join
  // two words.
  std::vector<std::vector<bool>> stretched;
  bool any = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    stretched.push_back(stretches(lines[i], justified[i], natural_space, nullptr));
    any = any || std::ranges::find(stretched.back(), true) != stretched.back().end();
  }
  const Shapes shapes = page_shapes(lines);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    if (any) stretched[i] = stretches(lines[i], justified[i], natural_space, &shapes);
    out += line_text(lines[i], stretched[i], rtl[i]);
  }
  return out;
}

std::string drop_bidi_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && text[i] == '\xE2') {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      // U+202A..U+202E are E2 80 AA..AE; U+2066..U+2069 are E2 81 A6..A9.
      if ((second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace zedevared_uzo::rag::pdf_layout
