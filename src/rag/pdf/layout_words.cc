// Glyphs into lines: each line gathers the glyphs drawn along one baseline,
// each mark joins the base glyph whose advance it falls in, a drawn space is
// noted on the glyph right of it and a glyph that maps to no character fills
// its place in the glyph left of it.
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>

#include "rag/pdf/layout_internal.h"

namespace zedevared_uzo::rag::pdf_layout::detail {

namespace {

// A glyph continues the line being drawn when its baseline lies within this
// share of the larger font size of that line's baseline: a superscript (a
// footnote mark, raised 0.45 of the size by LibreOffice) stays on its line,
// the next line (a whole size below at least) does not.
constexpr double kSameLine = 0.6;
// Glyphs whose baselines differ by more than this share of the font size
// stand on different baselines (a superscript is raised 0.33 to 0.45 of
// it; the glyphs of one line share their baseline to within rounding) ...
constexpr double kOtherBaseline = 0.25;
// ... and a glyph stands over a run when more than this share of its advance
// is over the run's.
constexpr double kOverRun = 0.5;
// A mark is looked for among the glyphs drawn this many places before and
// after it: producers draw a letter and its marks together (LibreOffice,
// Chromium and XeTeX its marks just before it, cairo and LuaTeX just after),
// up to four marks on one letter.
constexpr std::ptrdiff_t kMarkReach = 6;
// A mark's origin stands over its base glyph's advance or beside it by a
// little more than rounding (cairo places glyphs to within 0.01 pt): this
// share of the font size.
constexpr double kMarkSlack = 0.01;
// A mark lies on a base glyph no further above or below its baseline than
// this share of the font size (a fatha over a tall letter, 0.46 of the size
// in Noto Naskh Arabic; the next line is a whole size away at least).
constexpr double kMarkHeight = 1.0;
// A mark drawn beside its letter, on the side its producer draws marks,
// stands within this share of the font size of the letter's advance (Amiri's
// marks stand up to 2.1 pt off at 13 pt, in the next letter's advance).
constexpr double kMarkNear = 0.5;
// A drawn space stands between two glyphs only where the glyph after it
// starts more than this share of its advance past its origin: the pen moved
// past it. Across the matrix the spaces between words measure 0.87 (cairo,
// on whole pixels) to 1.0 (Chromium) of their advance so, while XeTeX draws
// space glyphs the pen does not move past at all (at the origin of the hyphen
// of 5-0: 0.0, all 78 of them). Measured from the glyph before it, a space
// may seem overlapped where a font's widths are wrong (KacstBook's digits in
// LibreOffice: -0.33). The glyph drawn right after it tells the same where
// the pen went rightwards: one that stands over this share of its advance
// was drawn where the pen stood.
constexpr double kDrawnSpaceShare = 0.5;
// A glyph of no character touches the glyph beside it when it stands within
// this share of the font size of it (the kashidas producers draw overlap
// their letters or meet them to within rounding).
constexpr double kFillerTouch = 0.1;
// A glyph's box, from its baseline, as shares of its font size: about the
// ascent and descent of the fonts drawn.
constexpr double kAscent = 0.8;
constexpr double kDescent = 0.2;

// Whether a character is one of Arabic's presentation forms: a letter's
// contextual shape, a ligature, or a mark's spacing form.
bool presentation_form(char32_t c) { return (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF); }

// The letters a presentation form stands for, in logical order (a lam-alef
// ligature gives a lam and an alef), from its compatibility decomposition; a
// mark's spacing form gives the mark alone.
std::u32string base_letters(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
  std::array<UChar, 2> in{};
  int32_t in_length = 0;
  U16_APPEND_UNSAFE(in.data(), in_length, c);
  // The longest decomposition (U+FDFA, a phrase of four words) has 18
  // characters.
  std::array<UChar, 32> out{};
  const int32_t length = unorm2_normalize(nfkc, in.data(), in_length, out.data(), out.size(), &status);
  if (U_FAILURE(status)) return std::u32string(1, c);
  std::u32string letters;
  for (int32_t i = 0; i < length;) {
    UChar32 folded = 0;
    U16_NEXT_UNSAFE(out.data(), i, folded);
    if (folded != U' ') letters += static_cast<char32_t>(folded);
  }
  return letters;
}

// Whether a glyph's text gives its last letter in a form that joins the
// next letter: an initial or medial presentation form (Qt and AbiWord map
// each glyph to the form the font drew).
bool joins_next_form(const std::u32string& text) {
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    if (is_mark(*it)) continue;
    if (!presentation_form(*it)) return false;
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(*it), UCHAR_DECOMPOSITION_TYPE);
    return type == U_DT_INITIAL || type == U_DT_MEDIAL;
  }
  return false;
}

// A glyph's text with each presentation form replaced by what it stands for.
std::u32string folded(const std::u32string& text) {
  if (std::ranges::none_of(text, presentation_form)) return text;
  std::u32string out;
  for (char32_t c : text) out += presentation_form(c) ? base_letters(c) : std::u32string(1, c);
  return out;
}

enum class Kind { kBase, kMark, kSpace, kFiller };

Kind kind_of(const std::u32string& text) {
  if (text.empty()) return Kind::kFiller;
  if (std::ranges::all_of(text, [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); })) {
    return Kind::kSpace;
  }
  return only_marks(text) ? Kind::kMark : Kind::kBase;
}

// Where a glyph went: its line and its unit there.
struct Place {
  size_t line = std::numeric_limits<size_t>::max();
  size_t unit = 0;
};

struct Drawing {
  Line line;
  double baseline = 0;
  double size = 0;
  int rotation = 0;
  // The glyphs drawn last on one baseline: that baseline and how far they
  // reach to the left and right.
  double run_baseline = 0;
  double run_left = 0;
  double run_right = 0;
};

// Whether a glyph on another baseline than the run drawn just before it
// stands over or under that run: the next line of a table cell wrapped onto
// two lines set tight about the row's middle, where the row's other cells
// stand (both lines are within reach of that middle, and reading them as
// one line would interleave their letters). A raised footnote mark stands
// beside its run, not over it.
bool over_run(const Drawing& d, const Glyph& g) {
  if (std::abs(g.y - d.run_baseline) <= kOtherBaseline * g.font_size) return false;
  const double left = std::min(g.x, g.x + g.advance);
  const double right = std::max(g.x, g.x + g.advance);
  return std::min(right, d.run_right) - std::max(left, d.run_left) > kOverRun * (right - left);
}

// How far a mark's origin lies outside a unit's advance (0 inside), and
// whether it is near enough its baseline at all.
double distance_to(const Glyph& mark, const Unit& u) {
  const double baseline = u.y + kAscent * u.height;
  if (std::abs(mark.y - baseline) > kMarkHeight * std::max(mark.font_size, u.font_size)) {
    return std::numeric_limits<double>::infinity();
  }
  const double slack = kMarkSlack * u.font_size;
  if (mark.x < u.x - slack) return u.x - mark.x;
  if (mark.x > u.x + u.width + slack) return mark.x - (u.x + u.width);
  return 0;
}

// For each glyph, the glyph drawn next to it on each side with marks
// skipped (none at either end), found in one pass each way: a run of many
// thousand marks costs no more than its length.
class Neighbours {
 public:
  explicit Neighbours(const std::vector<Kind>& kinds) : before_(kinds.size()), after_(kinds.size()) {
    std::optional<size_t> seen;
    for (size_t i = 0; i < kinds.size(); ++i) {
      before_[i] = seen;
      if (kinds[i] != Kind::kMark) seen = i;
    }
    seen.reset();
    for (size_t i = kinds.size(); i-- > 0;) {
      after_[i] = seen;
      if (kinds[i] != Kind::kMark) seen = i;
    }
  }
  // The glyph next to glyph i on one side (-1 before, 1 after).
  std::optional<size_t> beside(size_t i, int side) const { return side < 0 ? before_[i] : after_[i]; }

 private:
  std::vector<std::optional<size_t>> before_;
  std::vector<std::optional<size_t>> after_;
};

// Whether the pen did not move past a space glyph, told by the glyphs drawn
// just before and after it on its line: drawn after a glyph left of it, it
// is followed by one that stands over the middle of its advance. HarfBuzz
// draws a zero-width non-joiner as the font's space glyph with no advance,
// which the text map gives as a space, and a font may kern the letter after
// it back across it (ز then ه in چیز‌هایی, ی then ک in می‌کند): that letter's
// origin then lies left of the space's, so by origins the space falls after
// it and splits the next pair of letters (چی زهایی). A producer that draws
// right-to-left text in logical order draws the glyph right of a space
// before it, so the pen's way is told by that glyph.
bool pen_stayed(const std::vector<Glyph>& glyphs, const std::vector<Kind>& kinds, const Neighbours& neighbours,
                size_t i) {
  const Glyph& space = glyphs[i];
  const std::optional<size_t> before = neighbours.beside(i, -1);
  const std::optional<size_t> after = neighbours.beside(i, 1);
  if (!before || !after || kinds[*after] != Kind::kBase) return false;
  const Glyph& p = glyphs[*before];
  const Glyph& n = glyphs[*after];
  auto on_line = [&](const Glyph& g) {
    return g.rotation == space.rotation &&
           std::abs(g.y - space.y) <= kOtherBaseline * std::max(g.font_size, space.font_size);
  };
  if (!on_line(p) || !on_line(n) || !(p.x < space.x)) return false;
  const double middle = space.x + kDrawnSpaceShare * std::abs(space.advance);
  return std::min(n.x, n.x + n.advance) < middle && middle < std::max(n.x, n.x + n.advance);
}

// Where a space glyph stands: at its origin, but for one drawn after a
// letter whose advance holds its origin, the pen going leftwards (the glyph
// drawn after it stands left of that letter): it stands left of the letter.
// ConTeXt draws a space after a word's last letter where the pen stood after
// placing that letter's mark, inside the letter's advance, so by its origin
// the space would split the word before that letter (وَرَكِ بَ).
double space_left_edge(const std::vector<Glyph>& glyphs, const std::vector<Kind>& kinds, const Neighbours& neighbours,
                       size_t i) {
  const Glyph& space = glyphs[i];
  const double at = std::min(space.x, space.x + space.advance);
  const std::optional<size_t> before = neighbours.beside(i, -1);
  const std::optional<size_t> after = neighbours.beside(i, 1);
  if (!before || !after || kinds[*before] != Kind::kBase || kinds[*after] != Kind::kBase) return at;
  const Glyph& p = glyphs[*before];
  const Glyph& n = glyphs[*after];
  auto on_line = [&](const Glyph& g) {
    return g.rotation == space.rotation &&
           std::abs(g.y - space.y) <= kOtherBaseline * std::max(g.font_size, space.font_size);
  };
  // The mark drawn last, right before the space, moved the pen.
  const bool after_mark = i > 0 && kinds[i - 1] == Kind::kMark;
  if (!after_mark || p.text.empty() || !is_right_to_left(p.text.back()) || !on_line(p) || !on_line(n) ||
      p.advance <= 0) {
    return at;
  }
  const bool inside = p.x < space.x && space.x < p.x + p.advance;
  const bool leftwards = n.x + std::max(n.advance, 0.0) <= p.x + kDrawnSpaceShare * std::abs(space.advance);
  return inside && leftwards ? p.x - std::abs(space.advance) : at;
}

// Whether a mark cannot sit on a glyph drawn next to it: a space, or a glyph
// of another line.
bool apart(const Glyph& mark, const Glyph& other, Kind kind) {
  return kind == Kind::kSpace || std::abs(other.y - mark.y) > kSameLine * std::max(mark.font_size, other.font_size);
}

// Which side of its letter a producer draws a mark: 1 when it draws marks
// just before their letter, -1 just after, 0 when the page does not show. Shown by the marks next
// to a space glyph or the end of a line, which they cannot sit on: a mark
// drawn right after one is drawn before its letter, one right before one
// after it.
int marks_side(const std::vector<Glyph>& glyphs, const std::vector<Kind>& kinds, const Neighbours& neighbours) {
  size_t before = 0;
  size_t after = 0;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (kinds[i] != Kind::kMark || !only_marks(glyphs[i].text)) continue;
    const std::optional<size_t> previous = neighbours.beside(i, -1);
    const std::optional<size_t> next = neighbours.beside(i, 1);
    before += !previous || apart(glyphs[i], glyphs[*previous], kinds[*previous]) ? 1 : 0;
    after += !next || apart(glyphs[i], glyphs[*next], kinds[*next]) ? 1 : 0;
  }
  if (before != after) return before > after ? 1 : -1;
  // Else the order the producer draws right-to-left letters in tells: a run
  // shaped right to left and drawn left to right comes with each mark before
  // its letter (LibreOffice, Chromium, XeTeX), one drawn in logical order
  // with each mark after it (cairo, LuaTeX).
  size_t rightwards = 0;
  size_t leftwards = 0;
  for (size_t i = 1; i < glyphs.size(); ++i) {
    const Glyph& a = glyphs[i - 1];
    const Glyph& b = glyphs[i];
    if (kinds[i - 1] != Kind::kBase || kinds[i] != Kind::kBase || !has_right_to_left(a.text) ||
        !has_right_to_left(b.text) || apart(a, b, kinds[i])) {
      continue;
    }
    (b.x > a.x ? rightwards : leftwards) += 1;
  }
  return rightwards > leftwards ? 1 : leftwards > rightwards ? -1 : 0;
}

// The unit a mark (or a letter of no advance) sits on: the letter drawn next
// to it on the side the page's producer draws marks, when near; else among
// the base glyphs drawn near it, one whose advance holds its origin, the nearest drawn
// first; else the nearest on the page. A letter of no advance is a piece of
// a ligature drawn at the ligature's origin (LibreOffice draws the alef of
// lam-alef at the lam's origin, which is also where the glyph before ends):
// it goes to the glyph whose origin is nearest.
Place mark_place(const std::vector<Glyph>& glyphs, const std::vector<Kind>& kinds, const Neighbours& neighbours,
                 const std::vector<Place>& places, const std::vector<Drawing>& drawings, size_t i, int side) {
  const Glyph& mark = glyphs[i];
  const bool letter = !only_marks(mark.text);
  auto unit_of = [&](const Place& p) -> const Unit& { return drawings[p.line].line.units[p.unit]; };
  if (side != 0) {
    const std::optional<size_t> k = neighbours.beside(i, side);
    if (k && kinds[*k] == Kind::kBase && glyphs[*k].rotation == mark.rotation &&
        distance_to(mark, unit_of(places[*k])) < kMarkNear * mark.font_size) {
      return places[*k];
    }
  }
  Place best;
  double best_distance = std::numeric_limits<double>::infinity();
  double best_origin = std::numeric_limits<double>::infinity();
  for (std::ptrdiff_t step = 1; step <= kMarkReach; ++step) {
    for (const std::ptrdiff_t j : {static_cast<std::ptrdiff_t>(i) - step, static_cast<std::ptrdiff_t>(i) + step}) {
      if (j < 0 || j >= static_cast<std::ptrdiff_t>(glyphs.size())) continue;
      const auto k = static_cast<size_t>(j);
      if (kinds[k] != Kind::kBase || glyphs[k].rotation != mark.rotation) continue;
      const Unit& u = unit_of(places[k]);
      const double d = distance_to(mark, u);
      const double origin = letter ? std::abs(mark.x - u.x) : 0;
      if (d < best_distance || (d == best_distance && origin < best_origin)) {
        best_distance = d;
        best_origin = origin;
        best = places[k];
      }
    }
  }
  if (best.line != std::numeric_limits<size_t>::max()) return best;
  for (size_t l = 0; l < drawings.size(); ++l) {
    if (drawings[l].rotation != mark.rotation) continue;
    const std::vector<Unit>& units = drawings[l].line.units;
    for (size_t u = 0; u < units.size(); ++u) {
      if (kind_of(units[u].text) != Kind::kBase) continue;
      const double d = distance_to(mark, units[u]);
      if (d < best_distance) {
        best_distance = d;
        best = {l, u};
      }
    }
  }
  return best;
}

// A font whose text map gives this many letters that end a word the page
// draws in a form that joins the next has a wrong map (a final letter
// mapped to its initial form): its forms say nothing of where words end.
constexpr size_t kWrongForms = 3;

// Forgets the joining forms of each font whose map the page shows wrong:
// kWrongForms of its letters in such a form end a word all the same, a
// space glyph drawn after them or last on their line (left of every glyph).
void forget_wrong_forms(std::vector<Line>& lines) {
  std::map<int, size_t> ends;
  for (const Line& line : lines) {
    for (size_t k = 0; k < line.units.size(); ++k) {
      const Unit& u = line.units[k];
      if (u.joins_next_form && (k == 0 || u.space_left > 0) && is_right_to_left(base_letter(u, true))) ++ends[u.font];
    }
  }
  for (Line& line : lines) {
    for (Unit& u : line.units) {
      if (const auto it = ends.find(u.font); it != ends.end() && it->second >= kWrongForms) u.joins_next_form = false;
    }
  }
}

// A sorted line's spaces noted on the unit right of each, its fillers taken
// into the unit left of them (or right, at the line's start), both removed.
void settle(Line& line) {
  std::vector<Unit> out;
  double space = 0;
  double space_x = 0;
  std::optional<double> filler_start;
  double filler_end = 0;
  bool filler_before = false;  // a filler stands between the last unit kept and the next
  for (Unit& u : line.units) {
    const Kind kind = kind_of(u.text);
    if (kind == Kind::kSpace) {
      if (!out.empty()) {
        space = u.width;
        space_x = u.x;
      }
      continue;
    }
    // A filler fills its place inside a word, touching the glyph beside it;
    // one that touches neither (a glyph of no character drawn in the gap
    // between two words) would join the words: it is left out.
    const double touch = kFillerTouch * u.height;
    if (kind == Kind::kFiller) {
      filler_before = true;
      if (!out.empty() && space == 0 && u.x <= out.back().x + out.back().width + touch) {
        Unit& left = out.back();
        left.width = std::max(left.width, u.x + u.width - left.x);
      } else if (!filler_start) {
        filler_start = u.x;
        filler_end = u.x + u.width;
      } else {
        filler_end = std::max(filler_end, u.x + u.width);
      }
      continue;
    }
    if (filler_start && u.x <= filler_end + touch) {
      u.width += u.x - std::min(u.x, *filler_start);
      u.x = std::min(u.x, *filler_start);
    }
    // The letter its form joins may be a filler left of it (XeTeX maps the
    // alef of a lam-alef and the tail of a final yeh drawn apart to nothing):
    // its word may end after that.
    if (filler_before) u.joins_next_form = false;
    filler_before = false;
    filler_start.reset();
    // A space glyph the pen did not move past is none.
    u.space_left = space > 0 && u.x - space_x > kDrawnSpaceShare * space ? space : 0;
    space = 0;
    out.push_back(std::move(u));
  }
  line.units = std::move(out);
}

// Two copies of a glyph stand over each other when their origins lie within
// this share of the font size (Qt makes a face without a bold of its own bold
// by drawing each line twice, 0.03 of the size apart) and within this share
// of the glyph's advance: a letter repeated (ـــ, ..., ١١١) stands a whole
// advance on.
constexpr double kCopyReach = 0.1;
constexpr double kCopyAdvance = 0.5;
// A mirrored glyph continues the run before it when it stands where the pen
// left that run, to within this share of the font size.
constexpr double kRunSlack = 0.1;

// The page's glyphs with each copy of an earlier glyph drawn over it left
// out: the same text of the same code and font, turned the same way, at its
// size and advance and with its origin within reach of the earlier one's.
// Kept glyphs are filed by their facts and the cell of a grid (a reach wide)
// their origin falls in, so each glyph is looked up in the nine cells about
// it, in one pass. A glyph of no character is never left out:
// kashida justification draws such fillers over each other (Writer, 0.03 of
// the size apart), and where they reach is where the word runs.
std::vector<Glyph> drawn_once(const std::vector<Glyph>& drawn) {
  // A cell index stays well within its type (a glyph beyond is kept as it is).
  constexpr double kFarthest = 1e15;
  // The kept glyphs of each cell (by a hash of the cell and the glyph's
  // facts), as a list threaded through `next` from the one kept last.
  std::unordered_map<size_t, size_t> last;
  last.reserve(drawn.size());
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::vector<size_t> next;
  next.reserve(drawn.size());
  std::vector<Glyph> out;
  out.reserve(drawn.size());
  auto mix = [](size_t seed, size_t v) { return seed ^ (v + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2)); };
  for (const Glyph& g : drawn) {
    const double reach = std::min(kCopyReach * g.font_size,
                                  g.advance != 0 ? kCopyAdvance * std::abs(g.advance) : kCopyReach * g.font_size);
    if (g.text.empty() || !(reach > 0) || !(std::abs(g.x / reach) < kFarthest) ||
        !(std::abs(g.y / reach) < kFarthest)) {
      out.push_back(g);
      next.push_back(kNone);
      continue;
    }
    // The grid's own size goes in too: a cell then holds at most four kept
    // glyphs of one kind, a reach apart at least.
    const size_t facts = mix(mix(mix(mix(std::hash<std::u32string>{}(g.text), static_cast<size_t>(g.font)), g.code),
                                 static_cast<size_t>(g.rotation)),
                             std::hash<double>{}(reach));
    auto cell = [&](long long cx, long long cy) {
      return mix(mix(facts, static_cast<size_t>(cx)), static_cast<size_t>(cy));
    };
    const auto cx = static_cast<long long>(std::floor(g.x / reach));
    const auto cy = static_cast<long long>(std::floor(g.y / reach));
    bool copy = false;
    for (long long dx = -1; dx <= 1 && !copy; ++dx) {
      for (long long dy = -1; dy <= 1 && !copy; ++dy) {
        const auto it = last.find(cell(cx + dx, cy + dy));
        for (size_t k = it == last.end() ? kNone : it->second; k != kNone && !copy; k = next[k]) {
          const Glyph& o = out[k];
          copy = o.font == g.font && o.code == g.code && o.rotation == g.rotation && o.font_size == g.font_size &&
                 o.advance == g.advance && std::hypot(o.x - g.x, o.y - g.y) < reach && o.text == g.text;
        }
      }
    }
    if (copy) continue;
    const auto [it, added] = last.try_emplace(cell(cx, cy), out.size());
    next.push_back(added ? kNone : it->second);
    it->second = out.size();
    out.push_back(g);
  }
  return out;
}

// The glyphs with each run of mirrored ones taken as one glyph of their text
// in the order drawn: a run is drawn in logical order, each glyph where the
// pen left the one before, going leftwards, on one baseline in one font and
// size, up to a space. By position its letters and words, digits too, would
// read backwards.
std::vector<Glyph> mirrored_runs(std::vector<Glyph> glyphs) {
  std::vector<Glyph> out;
  out.reserve(glyphs.size());
  double pen = 0;  // where the run's pen stands
  bool in_run = false;
  for (Glyph& g : glyphs) {
    const bool letter = g.mirrored && kind_of(g.text) != Kind::kSpace;
    if (letter && in_run) {
      Glyph& run = out.back();
      const double slack = kRunSlack * g.font_size;
      if (g.font == run.font && g.rotation == run.rotation && g.font_size == run.font_size &&
          std::abs(g.y - run.y) <= slack && std::abs(g.x - pen) <= slack && g.advance <= 0) {
        run.text += g.text;
        run.code = 0;
        const double right = std::max(run.x + run.advance, g.x);
        pen = g.x + g.advance;
        run.x = std::min(run.x, pen);
        run.advance = right - run.x;
        continue;
      }
    }
    in_run = letter && g.advance < 0;
    if (in_run) {
      pen = g.x + g.advance;
      g.x = pen;
      g.advance = -g.advance;
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

std::vector<Line> drawn_lines(const std::vector<Glyph>& drawn) {
  std::vector<Glyph> glyphs = mirrored_runs(drawn_once(drawn));
  std::vector<Kind> kinds;
  kinds.reserve(glyphs.size());
  std::vector<bool> joining_forms;
  joining_forms.reserve(glyphs.size());
  size_t letters = 0;
  size_t without_advance = 0;
  for (Glyph& g : glyphs) {
    joining_forms.push_back(joins_next_form(g.text));
    g.text = folded(g.text);
    kinds.push_back(kind_of(g.text));
    letters += kinds.back() == Kind::kBase ? 1 : 0;
    without_advance += kinds.back() == Kind::kBase && g.advance == 0 ? 1 : 0;
  }
  // A letter drawn with no advance is a piece of the glyph it stands in
  // (cairo draws the hamza and alef of a lam-alef ligature so, after the
  // lam that carries the ligature's advance) and is placed as a mark is;
  // but on a page whose fonts give most glyphs no advance (a font without
  // its widths) every letter stands on its own.
  if (2 * without_advance < letters) {
    for (size_t i = 0; i < glyphs.size(); ++i) {
      if (kinds[i] == Kind::kBase && glyphs[i].advance == 0) kinds[i] = Kind::kMark;
    }
  }
  const Neighbours neighbours(kinds);
  std::vector<Drawing> drawings;
  std::vector<Place> places(glyphs.size());
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (kinds[i] == Kind::kMark || (kinds[i] == Kind::kSpace && pen_stayed(glyphs, kinds, neighbours, i))) continue;
    const Glyph& g = glyphs[i];
    const bool continues = !drawings.empty() && drawings.back().rotation == g.rotation &&
                           std::abs(g.y - drawings.back().baseline) <=
                               kSameLine * std::max(g.font_size, drawings.back().size) &&
                           !over_run(drawings.back(), g);
    const double left = kinds[i] == Kind::kSpace ? space_left_edge(glyphs, kinds, neighbours, i)
                                                 : std::min(g.x, g.x + g.advance);
    if (!continues) drawings.push_back({{}, g.y, g.font_size, g.rotation, g.y, left, left});
    Drawing& d = drawings.back();
    if (g.font_size > d.size) {
      d.size = g.font_size;
      d.baseline = g.y;
    }
    if (std::abs(g.y - d.run_baseline) > kOtherBaseline * g.font_size) {
      d.run_baseline = g.y;
      d.run_left = d.run_right = left;
    }
    d.run_left = std::min(d.run_left, left);
    d.run_right = std::max(d.run_right, left + std::abs(g.advance));
    Unit u{g.text, {}, left, g.y - kAscent * g.font_size, std::abs(g.advance), g.font_size, g.font_size,
           g.font, g.space_width};
    u.drawn = i;
    u.code = g.code;
    u.rotation = g.rotation;
    u.joins_next_form = joining_forms[i];
    places[i] = {drawings.size() - 1, d.line.units.size()};
    d.line.units.push_back(std::move(u));
  }
  const int side = marks_side(glyphs, kinds, neighbours);
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (kinds[i] != Kind::kMark) continue;
    const Place p = mark_place(glyphs, kinds, neighbours, places, drawings, i, side);
    if (p.line >= drawings.size()) continue;
    Unit& u = drawings[p.line].line.units[p.unit];
    u.marks += glyphs[i].text;
    // A letter of no advance is a piece of the glyph it sits on, which may
    // be the letter its form joins (the alef of a lam-alef drawn in two).
    if (!only_marks(glyphs[i].text)) u.joins_next_form = false;
  }
  std::vector<Line> lines;
  for (Drawing& d : drawings) {
    sort_display(d.line);
    settle(d.line);
    if (d.line.units.empty()) continue;
    for (const Unit& u : d.line.units) {
      d.line.top = std::min(d.line.top, u.y);
      d.line.bottom = std::max(d.line.bottom, u.y + u.height);
    }
    lines.push_back(std::move(d.line));
  }
  forget_wrong_forms(lines);
  return lines;
}

namespace {

// Which way a line's right-to-left glyphs were drawn, from each glyph drawn
// after another of them: 1 left to right (LibreOffice, Chromium, XeTeX), -1
// right to left (cairo, LuaTeX), 0 when the line does not show.
int drawn_direction(const std::vector<Unit>& units) {
  std::vector<const Unit*> drawn;
  for (const Unit& u : units) {
    if (std::ranges::any_of(u.text, is_right_to_left)) drawn.push_back(&u);
  }
  std::ranges::sort(drawn, {}, &Unit::drawn);
  size_t rightwards = 0;
  size_t leftwards = 0;
  for (size_t i = 1; i < drawn.size(); ++i) (drawn[i]->x > drawn[i - 1]->x ? rightwards : leftwards) += 1;
  return rightwards > leftwards ? 1 : leftwards > rightwards ? -1 : 0;
}

}  // namespace

// Units in display order, left to right, by their origins; a glyph of no
// advance before one that starts at the same place (in right-to-left text it
// is drawn left of it). Of two right-to-left glyphs where one's origin lies
// inside the other's advance, the order they were drawn in decides, the way
// the line draws the rest of its glyphs: office fonts kern ر and ز before an
// alef so far that the alef's origin lies inside the ز's advance, right of
// the ز's origin, while the alef stands left of it, and a lam-alef drawn as
// two pieces (Harmattan through HarfBuzz) sets the lam's origin inside the
// alef's advance, right of it. Where the line does not show which way it
// was drawn, of two such glyphs where one's advance holds the other's, the
// held one stands first.
void sort_display(Line& line) {
  const int direction = drawn_direction(line.units);
  auto key = [](const Unit& u) { return std::pair(u.x, u.width > 0 ? 1 : 0); };
  std::ranges::stable_sort(line.units, [&](const Unit& a, const Unit& b) { return key(a) < key(b); });
  // A zero-width (non-)joiner drawn as a glyph of its own (Writer draws one
  // as a space glyph, where the letter after it starts) goes with the
  // right-to-left letters it stands between.
  auto rtl = [](const Unit& u) {
    return std::ranges::any_of(u.text, is_right_to_left) ||
           (!u.text.empty() && std::ranges::all_of(u.text, [](char32_t c) { return c == U'\u200C' || c == U'\u200D'; }));
  };
  for (size_t i = 1; i < line.units.size(); ++i) {
    Unit& a = line.units[i - 1];
    Unit& b = line.units[i];
    if (b.width <= 0 || !(a.x < b.x) || !rtl(a) || !rtl(b)) continue;
    const bool swap = direction != 0 ? b.x < a.x + a.width && (direction > 0) == (b.drawn < a.drawn)
                                     : b.x + b.width < a.x + a.width;
    if (swap) {
      std::swap(a, b);
      ++i;
    }
  }
}

}  // namespace zedevared_uzo::rag::pdf_layout::detail
