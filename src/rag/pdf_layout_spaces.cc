// Spaces: where a word break stands between two units of a line, and where
// a gap between joined letters is a kashida stretch inside a word.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include "rag/pdf_layout_internal.h"

namespace zedevared_uzo::rag::pdf_layout::detail {

namespace {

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
// How far, as shares of the font size, the first mark of a letter may stand
// right of where the letter begins: after a letter that never joins the next
// one, after one that may, and after a lam before the alef of their ligature
// given no width (Chromium, Noto Naskh at 13 pt: gaps inside words up to
// 4.7 pt, 5.0 pt before such an alef; word breaks after a marked lam 7.6 pt
// in Noto Naskh, 4.2 to 5.3 pt in Amiri, DejaVu Sans and Noto Sans Arabic,
// all before an alef with its own width).
constexpr double kMarkReachNonJoining = 0.2;
constexpr double kMarkReachJoining = 0.36;
constexpr double kMarkReachLamAlef = 0.45;
// The gap after a right-to-left glyph of no width that makes a word break,
// as a share of the font size: a narrow letter (an alef) and a space.
constexpr double kEmptyLetterGap = 0.35;
// The narrowest a justified line may shrink a word space, as a share of its
// natural width (TeX's interword glue shrinks by a third of the space).
constexpr double kMostShrunkSpace = 2.0 / 3.0;
// The fewest wide gaps of one font size whose middle is taken for its word
// space: a heading of a word or two may hold only the gaps after its ر or و.
constexpr size_t kSpaceSamples = 3;
// The gap, as a share of the font size, beyond which the library cuts words
// (poppler's own word break).
constexpr double kLibraryWordGap = 0.1;
// How far, as a share of the word space, the gap between two glyphs may
// differ from a space, or from none, and still be read as one (Chromium
// draws each space as a glyph of the space's advance: 3.79 to 3.80 pt in
// Amiri at 13 pt between unmarked letters; an unmarked letter's width off by
// a mark offset of the next box is off by 0.9 pt or more).
constexpr double kDrawnSpaceSlack = 0.2;
// A marked letter's box narrower than this share of the letter's width
// does not hold its glyph (LuaLaTeX draws marks as glyphs of their own: a
// box of 1.3 pt for an alef of 3.3 pt); Chromium's keep at least about half
// of it (Amiri: a kasra 3.5 pt into a final feh of 12.8 pt, a shadda 4.6 pt
// into a sad of 9.4 pt).
constexpr double kLeastHeldShare = 0.5;
// The most places a marked glyph's end is tried at, taken back through the
// marked letters after it in its word box, each of a few widths (Amiri's
// contextual shapes: up to four of one letter joined at one size).
constexpr size_t kMostGlyphEnds = 16;
// The most marked letters after a glyph, in its word box, it is placed
// through (three in the fixtures' vowelled prose): a long word of marked
// letters is read in time linear in its length.
constexpr size_t kMostMarkedAfter = 8;

bool is_western_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// A Western digit drawn right against an Arabic letter (a footnote's number
// at the head of its note): no Arabic word holds both.
bool digit_meets_arabic(const Unit& left, const Unit& right) {
  const char32_t a = left.text.back();
  const char32_t b = right.text.front();
  return (is_western_digit(a) && is_right_to_left(b)) || (is_right_to_left(a) && is_western_digit(b));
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
  // A lam-alef ligature with marks may come as the lam with its marks and an
  // alef given no width (Chromium, Noto Naskh: the gap holds the alef, 5 pt
  // at 13 pt); an alef with its own width after a marked lam starts the next
  // word (Amiri, DejaVu Sans, Noto Sans Arabic: gaps of 4.2 to 5.3 pt), or is
  // drawn against it (Amiri's ligature: 0.7 pt).
  if (joins_next(before)) {
    reach = before == U'\u0644' && is_alef(after) && empty_right_to_left(left) ? kMarkReachLamAlef : kMarkReachJoining;
  }
  return gap > reach * right.font_size;
}

// Whether an Arabic letter follows a letter that only ever ends a word
// (teh marbuta, alef maksura), whatever the gap: a font may kern the space
// after it to almost nothing (Amiri before kaf: 0.6 pt at 13 pt, where its
// word space is 3.8 pt and a gap inside a word can reach 1.7 pt).
bool after_word_end(const Unit& left, const Unit& right) {
  const char32_t last = base_letter(right, true);
  const char32_t next = base_letter(left, false);
  return (last == U'\u0629' || last == U'\u0649') && (joins_next(next) || joins_previous(next));
}

// Whether a unit carries marks, joined to its letter or placed on it.
bool has_marks(const Unit& u) { return !u.marks.empty() || std::ranges::any_of(u.text, is_mark); }

// The gap between two neighbouring units as a share of their height.
double gap_share(const Unit& left, const Unit& right) {
  return (right.x - (left.x + left.width)) / std::min(left.height, right.height);
}

// A letter drawn without marks: its width is its glyph's advance, in the
// shape it takes joined to the next letter or not (a letter that never joins
// the next has only the latter).
struct DrawnWidth {
  char32_t letter = 0;
  double font_size = 0;
  double width = 0;
  bool joined = false;
};

bool unmarked_letter(const Unit& u) {
  return u.text.size() == 1 && u.marks.empty() && !u.marks_spread && is_right_to_left(u.text[0]) && !is_mark(u.text[0]);
}

// The widths of a page's unmarked letters whose boxes end where their
// glyphs' advances end: the unit right of each starts a word box or has no
// marks (a box the library cut short where a mark was drawn lends its
// start to the box before it).
std::vector<DrawnWidth> drawn_widths(const std::vector<Line>& lines) {
  std::vector<DrawnWidth> out;
  for (const Line& line : lines) {
    for (size_t i = 0; i < line.units.size(); ++i) {
      const Unit& u = line.units[i];
      if (!unmarked_letter(u) || u.font_size <= 0) continue;
      if (i + 1 < line.units.size() && !line.units[i + 1].word_start && !unmarked_letter(line.units[i + 1])) continue;
      const char32_t c = u.text[0];
      bool joined = false;
      if (joins_next(c)) {
        // Whether it joins the next letter is known inside a word box, and
        // before a wide gap from an unmarked letter (a space).
        if (i > 0 && u.word_start) {
          const Unit& next = line.units[i - 1];
          if (!unmarked_letter(next) || gap_share(next, u) <= kSpaceGap) continue;
        } else {
          joined = i > 0 && joins_previous(line.units[i - 1].text.front());
        }
      }
      const DrawnWidth d{c, u.font_size, u.width, joined};
      // One entry per shape: a vowelled page looks each marked letter up.
      if (std::ranges::none_of(out, [&](const DrawnWidth& e) {
            return e.letter == d.letter && e.joined == d.joined && std::abs(e.font_size - d.font_size) < kSameShape &&
                   std::abs(e.width - d.width) < kSameShape;
          })) {
        out.push_back(d);
      }
    }
  }
  return out;
}

// Whether a unit's letter is drawn in its shape joined to the next letter:
// the unit left of it, in its word box, joins the one before.
bool drawn_joined(const Line& line, size_t k) {
  const char32_t c = base_letter(line.units[k], true);
  return joins_next(c) && k > 0 && !line.units[k].word_start && joins_previous(base_letter(line.units[k - 1], false));
}

// The widths the page shows for a unit's letter unmarked, in the shape it is
// drawn in (`joined`; a letter that never joins the next has one kind).
std::vector<double> widths_of(const Unit& u, bool joined, const std::vector<DrawnWidth>& widths) {
  std::vector<double> out;
  const char32_t letter = base_letter(u, true);
  for (const DrawnWidth& w : widths) {
    if (w.letter != letter || std::abs(w.font_size - u.font_size) >= kSameShape) continue;
    if (joins_next(letter) && w.joined != joined) continue;
    // A box narrower than half the letter does not hold its glyph.
    if (u.width < w.width * kLeastHeldShare) continue;
    out.push_back(w.width);
  }
  return out;
}

// Where the glyph of the unit k of a sorted line may end: the start of the
// next unit of its word box, when that one has no marks (a box of the library
// starts at its glyph's origin), or else (its box may start where a mark was
// drawn, spread over the box or not) where that one's glyph may begin:
// its own possible ends less its unmarked widths; at the end of its word box,
// its box's end (the advance of its last glyph). Empty when unknown.
std::vector<double> glyph_ends(const Line& line, size_t k, const std::vector<DrawnWidth>& widths, size_t depth = 0) {
  const Unit& u = line.units[k];
  if (k + 1 == line.units.size() || line.units[k + 1].word_start) return {u.x + u.width};
  const Unit& next = line.units[k + 1];
  if (unmarked_letter(next)) return {next.x};
  if (depth == kMostMarkedAfter) return {};
  std::vector<double> out;
  const std::vector<double> next_widths = widths_of(next, drawn_joined(line, k + 1), widths);
  for (double end : glyph_ends(line, k + 1, widths, depth + 1)) {
    for (double w : next_widths) {
      if (out.size() < kMostGlyphEnds) out.push_back(end - w);
    }
  }
  return out;
}

// Right to left, a letter drawn with its marks, marks first, has a box that
// starts where the first mark was drawn: anywhere from a little left of
// where the letter's glyph begins to about its middle (Chromium, Amiri at 13
// pt: -0.9 to 4.6 pt, where its space is 3.8 pt), so the gap before it
// tells nothing alone. Where its glyph ends is known (see glyph_ends), the
// page's widths of the same letter drawn without marks tell where it
// begins: in the shape that ends a word, a space stands before it when that
// puts about a word space between the glyphs; in the shape joined to the
// next letter, the gap closes inside a word. Unknown when neither or both
// fit.
std::optional<bool> drawn_break(const Line& line, size_t k, double word_space, const std::vector<DrawnWidth>& widths) {
  const Unit& left = line.units[k - 1];
  const Unit& right = line.units[k];
  if (!right.marks_spread || word_space <= 0 || right.font_size <= 0 || left.text.empty()) return std::nullopt;
  if (!is_right_to_left(base_letter(right, true))) return std::nullopt;
  const double left_end = left.x + left.width;
  const double near = word_space * kDrawnSpaceSlack;
  bool space = false;
  bool inside = false;
  for (double end : glyph_ends(line, k, widths)) {
    for (const bool joined : {false, true}) {
      for (double w : widths_of(right, joined, widths)) {
        const double gap = end - w - left_end;
        if (!joined && std::abs(gap - word_space) < near) space = true;
        // A word may end without a space before punctuation.
        if ((joined || !is_right_to_left(left.text.front()) || !joins_next(base_letter(right, true))) &&
            std::abs(gap) < near) {
          inside = true;
        }
      }
    }
  }
  if (space == inside) return std::nullopt;
  return space;
}

// Right to left, a letter whose box a mark drawn after it cut short (see
// Unit::cut_by_mark) ends where the page's widths of the same letter drawn
// without marks, in its shape, put its glyph's end: a space stands after it
// when that leaves about a word space to the next glyph, none when it
// leaves no gap. Unknown when neither or both fit, or the page shows no
// such width.
std::optional<bool> cut_break(const Line& line, size_t k, double word_space, const std::vector<DrawnWidth>& widths) {
  const Unit& left = line.units[k - 1];
  const Unit& right = line.units[k];
  if (!left.cut_by_mark || word_space <= 0 || left.font_size <= 0) return std::nullopt;
  const char32_t letter = base_letter(left, true);
  if (!is_right_to_left(letter) || !is_right_to_left(base_letter(right, false))) return std::nullopt;
  const bool joined = drawn_joined(line, k - 1);
  const double near = word_space * kDrawnSpaceSlack;
  bool space = false;
  bool inside = false;
  for (const DrawnWidth& w : widths) {
    if (w.letter != letter || std::abs(w.font_size - left.font_size) >= kSameShape) continue;
    if (joins_next(letter) && w.joined != joined) continue;
    if (w.width < left.width) continue;
    const double gap = right.x - (left.x + w.width);
    if (std::abs(gap - word_space) < near) space = true;
    if (std::abs(gap) < near) inside = true;
  }
  if (space == inside) return std::nullopt;
  return space;
}

// `word_space` is the page's natural word space at the line's font size (0
// when unknown).
bool word_break(const Line& line, size_t k, double word_space, const std::vector<DrawnWidth>& widths) {
  const Unit& left = line.units[k - 1];
  const Unit& right = line.units[k];
  const double gap = right.x - (left.x + left.width);
  if (after_word_end(left, right)) return true;
  if (const auto b = drawn_break(line, k, word_space, widths)) return *b;
  if (const auto b = cut_break(line, k, word_space, widths)) return *b;
  if (const auto b = marked_break(left, right, gap)) return *b;
  // After a letter given no width the gap holds the letter itself: a break
  // needs room for a letter and a space.
  if (empty_right_to_left(left) && is_right_to_left(base_letter(right, true)) && left.font_size > 0) {
    return gap > kEmptyLetterGap * left.font_size;
  }
  // A break the library saw at a narrow gap tells nothing of its own: it
  // flags one after almost every glyph placed glyph by glyph (cairo), and
  // after ر inside a word in LuaLaTeX (0.99 pt at 12 pt). The narrow word
  // spaces seen follow teh marbuta (see after_word_end).
  const bool marked = has_marks(left) || has_marks(right);
  // Between unmarked glyphs the page's word space at this font size tells a
  // space: wider than half of it. Some fonts leave a gap after a letter that
  // never joins the next (ر, و in Amiri: 1.46 pt at 12 pt in LuaLaTeX, 1.72
  // pt at 17.3 pt in cairo, where the word spaces are 3.49 and 5.24 pt), and
  // TeX shrinks the spaces of a tight line (XeLaTeX, Noto Sans Arabic: 2.36
  // pt at 12 pt, word space 3.11 pt, boxes 25 pt high); neither is a share
  // of the boxes' height.
  const double by_height = kSpaceGap * std::min(left.height, right.height);
  if (!marked && word_space > 0) {
    if (gap > std::max(word_space / 2, std::min(by_height, word_space * kMostShrunkSpace))) return true;
  } else {
    // Marks the library joined to a letter cut its box short where they
    // begin, which widens the gap after it: there the library must see a
    // break too.
    const bool merged_marks = std::ranges::any_of(left.text, is_mark) || std::ranges::any_of(right.text, is_mark);
    if (gap > by_height && (!merged_marks || left.space_after)) return true;
  }
  if (digit_meets_arabic(left, right)) return true;
  if (left.font_size > 0 && right.font_size > 0) {
    const double ratio = std::max(left.font_size, right.font_size) / std::min(left.font_size, right.font_size);
    if (ratio > kFontSizeStep) return true;
  }
  return false;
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

// The shapes of the letters of sorted lines that join the next letter, each
// shape once (a page holds a few hundred distinct shapes among thousands of
// letters, and every gap of a justified line looks them up).
Shapes page_shapes(const std::vector<Line>& lines) {
  Shapes out;
  const auto add = [](std::vector<Shape>& shapes, const Shape& s) {
    if (!seen(shapes, s)) shapes.push_back(s);
  };
  for (const Line& line : lines) {
    for (size_t i = 0; i < line.units.size(); ++i) {
      const std::optional<Shape> s = shape_of(line.units[i]);
      if (!s || !joins_next(s->letter)) continue;
      if (i == 0) {
        add(out.unjoined, *s);  // the last letter of a right-to-left line
        continue;
      }
      const Unit& left = line.units[i - 1];
      if (line.units[i].word_start || left.text.empty()) continue;
      add(joins_previous(left.text.front()) ? out.joined : out.unjoined, *s);
    }
  }
  return out;
}

// Whether a line was placed glyph by glyph: its word boxes hold a glyph
// each, mostly (cairo: one box per glyph; a producer that draws a word as
// one run gives one box per word, or per piece of a vowelled word).
bool glyph_by_glyph(const Line& line) {
  const auto boxes = static_cast<size_t>(std::ranges::count_if(line.units, &Unit::word_start));
  return 2 * line.units.size() < 3 * boxes;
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
  if (!justified || glyph_by_glyph(line) || sure.empty() || natural <= 0 ||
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

// The font size most of a line's units are drawn in (0 when unknown).
double line_font_size(const Line& line) {
  std::vector<double> sizes;
  for (const Unit& u : line.units) sizes.push_back(u.font_size);
  return sizes.empty() ? 0 : median(sizes);
}

// The natural word space of each font size of the page: the middle of the
// gaps the library would cut words at (a tenth of the font size), narrower
// than a gutter. Most of them are word spaces; the gaps some fonts leave
// after a letter that never joins are fewer (about one in four words).
std::vector<std::pair<double, double>> word_spaces(const std::vector<Line>& lines) {
  std::vector<std::pair<double, std::vector<double>>> gaps;
  for (const Line& line : lines) {
    const double size = line_font_size(line);
    if (size <= 0) continue;
    auto it = std::ranges::find_if(gaps, [&](const auto& g) { return std::abs(g.first - size) < kSameShape; });
    if (it == gaps.end()) it = gaps.insert(gaps.end(), {size, {}});
    for (size_t i = 1; i < line.units.size(); ++i) {
      const Unit& left = line.units[i - 1];
      const Unit& right = line.units[i];
      const double gap = right.x - (left.x + left.width);
      if (gap > kLibraryWordGap * size && gap < kGutter * std::min(left.height, right.height)) it->second.push_back(gap);
    }
  }
  std::vector<std::pair<double, double>> out;
  for (const auto& [size, g] : gaps) {
    if (g.size() >= kSpaceSamples) out.emplace_back(size, median(g));
  }
  return out;
}

// Whether each line is justified: set from one edge of its column's text to
// the other, to within a space, on a column where another line is too. Every
// column has a widest line touching both its edges; that alone shows nothing.
std::vector<bool> justified_lines(const std::vector<Line>& lines) {
  const std::pair<double, double> page = text_edges(lines);
  std::vector<bool> full;
  for (const Line& line : lines) {
    const auto [line_left, line_right] = line_edges(line);
    const double near = line.bottom - line.top;
    const auto [column_left, column_right] = line.column.value_or(page);
    full.push_back(line_left - column_left < kSpaceGap * near && column_right - line_right < kSpaceGap * near);
  }
  // How many lines of each column run from edge to edge.
  std::vector<std::pair<std::optional<std::pair<double, double>>, size_t>> counts;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!full[i]) continue;
    auto it = std::ranges::find_if(counts, [&](const auto& c) { return c.first == lines[i].column; });
    if (it == counts.end()) it = counts.insert(counts.end(), {lines[i].column, 0});
    ++it->second;
  }
  std::vector<bool> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out.push_back(full[i] && std::ranges::find_if(counts, [&](const auto& c) {
                               return c.first == lines[i].column && c.second > 1;
                             }) != counts.end());
  }
  return out;
}

}  // namespace

std::vector<std::vector<bool>> word_breaks(const std::vector<Line>& lines) {
  double natural_space = std::numeric_limits<double>::infinity();
  for (const Line& line : lines) {
    const std::vector<double> sure = sure_spaces(line);
    if (!sure.empty()) natural_space = std::min(natural_space, median(sure));
  }
  if (std::isinf(natural_space)) natural_space = 0;
  const std::vector<bool> justified = justified_lines(lines);
  const std::vector<std::pair<double, double>> spaces = word_spaces(lines);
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
  const std::vector<DrawnWidth> widths = drawn_widths(lines);
  std::vector<std::vector<bool>> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (any) stretched[i] = stretches(lines[i], justified[i], natural_space, &shapes);
    const Line& line = lines[i];
    double word_space = 0;
    const double size = line_font_size(line);
    for (const auto& [font_size, space] : spaces) {
      if (std::abs(font_size - size) < kSameShape) word_space = space;
    }
    std::vector<bool> breaks(line.units.size(), false);
    for (size_t k = 1; k < breaks.size(); ++k) {
      breaks[k] = !stretched[i][k] && word_break(line, k, word_space, widths);
    }
    out.push_back(std::move(breaks));
  }
  return out;
}

}  // namespace zedevared_uzo::rag::pdf_layout::detail
