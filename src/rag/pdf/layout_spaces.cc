// Spaces: where a word break stands between two units of a line, from the
// space glyphs the producer drew and from how far the pen moved on.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "rag/pdf/layout_internal.h"

namespace zedevared_uzo::rag::pdf_layout::detail {

namespace {

// A pen gap wider than this share of its font's own space is a space (the
// narrowest word space seen is TeX's shrunk one, about two thirds of the
// natural space; kerning inside words stays under a tenth of it).
constexpr double kSpaceShare = 0.5;
// On a page whose producer draws its spaces, a pen gap without one is a
// space only from most of the page's space on. Across the matrix the gaps
// inside words reach 0.43 of it (Amiri and Lateef after ر in Writer, Impress
// and Chromium), 0.6 where cairo places glyphs on whole pixels (Amiri at
// 10 pt after ز), while cairo leaves out the space between an Arabic run and
// a Latin one: gaps of 0.83 to 1.3 of a space.
constexpr double kUndrawnSpaceShare = 0.7;
// On a line that draws its own spaces, after a letter that never joins the
// next, a gap without a drawn space is a space only from this share of the
// font size on, however narrow the font's own space: Nafees Web Naskh's
// space is 0.12 of its size and its ز and ر leave gaps of 0.13 (چیز یں),
// while the gaps inside words of the other fonts stay under 0.11 of the
// size. Words such a gap parts are those of table cells drawn closer than
// that with no rule between them. A line that draws none of its spaces sets
// its words by the pen alone (Inkscape draws the spaces of some lines and
// not of others, FreeFarsi's space being 0.195 of the size): there the gap
// is held to the page's space.
constexpr double kNonJoiningGap = 0.2;
// A font without a space of its own (the TeX engines embed none) has the
// middle of its pen gaps wider than this share of its size for a space:
// inside words TeX moves the pen by the glyphs' advances (gaps within 0.002
// of the size across the TeX fonts of the fixtures), some fonts kern after a
// letter that never joins the next (Amiri after ر: 0.05 to 0.12 of the size,
// about one word in four), and word spaces are 0.22 to 0.33 of the size.
// Gnumeric leaves 0.02 to 0.026 of the size between joined KacstLetter
// letters and after a point drawn in a fallback font for the digits, and
// neither font has a space of its own: such gaps are no measure of a space.
constexpr double kLeastGap = 0.03;
// It needs this many such gaps on the page; with fewer, a gap wider than
// this share of the middle advance of its glyphs is a space (word spaces
// measured 0.22 to 1.0 of it, gaps inside words 0.005 at most, but for
// Amiri's kerning after ر: 0.42).
constexpr size_t kSpaceSamples = 3;
constexpr double kAdvanceShare = 0.2;
// Two letters that join touch, so on a page that draws its spaces a pen gap
// after a letter that joins the next is a word space from this share of the
// page's space on (and from kLeastGap of the size): the widest gap between
// joined letters across the fixtures is 0.19 of a space (cairo's Amiri, a
// lam kerned against the ر after it), while Inkscape, which sets the words
// of separate text objects by the pen alone beside others parted by a drawn
// space, leaves 0.26 to 0.57 of a space after the last letter's advance.
constexpr double kJoinedGapShare = 0.22;
// After a letter that never joins the next the font's own kerning may leave
// a gap inside a word (Nafees Web Naskh after ز, Amiri after ر), and beside
// a bracket, a point or a Latin word nothing tells, so there a pen gap is a
// space only on a page whose words are set by the pen: one with at least
// kSpaceSamples word gaps of the font after letters that join. Then any gap
// from this share of their middle on is a space too (Inkscape's gaps after
// ر د ا ة و ز measure 0.7 to 1.3 of those after letters that join, and
// those beside brackets, points, colons and Latin words 0.45 to 1.3, the
// glyphs' side bearings differing).
constexpr double kPenGapShare = 0.4;
// On a page that draws no spaces, a gap after a letter with a tail parts
// words from this share of the line's narrowest other word gap on, where
// the line has this many of them: the word gaps of one line are its glue,
// wider after a point, and narrower after a letter whose advance the font
// adjusts (FreeSerif's final ر: 0.238 of the size where the glue is 0.25),
// while Noto Sans Arabic UI Condensed Light kerns ر and ز before a final ع
// 0.16 apart where the glue is 0.21 to 0.26. (Its Black weight's 0.160
// against a natural space of 0.173 cannot be told from FreeSerif's.)
constexpr double kGlueShare = 0.9;
constexpr size_t kGlueSamples = 2;
// A font sets apart by the pen its words that end in an upright letter that
// never joins the next where it has this many such gaps on the page.
constexpr size_t kUprightSamples = 2;

bool is_western_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// A Western digit drawn right against an Arabic letter (a footnote's number
// at the head of its note): no Arabic word holds both, but for a letter that
// is a word of its own written against the number after it (و28%: and 28%),
// drawn right of it.
bool digit_meets_arabic(const Line& line, size_t k, bool break_after) {
  const Unit& left = line.units[k - 1];
  const Unit& right = line.units[k];
  const char32_t a = left.text.back();
  const char32_t b = right.text.front();
  if (is_right_to_left(a) && is_western_digit(b)) return true;
  if (!is_western_digit(a) || !is_right_to_left(b)) return false;
  const bool proclitic = right.text.size() == 1 && std::u32string_view(U"\u0648\u0641\u0628\u0644\u0643").find(b) !=
                                                       std::u32string_view::npos;
  return !(proclitic && (k + 1 == line.units.size() || break_after));
}

// An Arabic comma or semicolon drawn between two right-to-left letters: it
// ends a word and the next begins after it, however close the pen set them
// (Inkscape and Shado draw the comma with an advance wider than its ink,
// running up to the next word set apart by the pen).
bool comma_between_letters(const Line& line, size_t k) {
  if (k + 1 >= line.units.size()) return false;
  const std::u32string& comma = line.units[k].text;
  if (comma != U"\u060C" && comma != U"\u061B") return false;
  return is_right_to_left(base_letter(line.units[k - 1], false)) &&
         is_right_to_left(base_letter(line.units[k + 1], true));
}

double median(std::vector<double> values) {
  std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2));
  return values[values.size() / 2];
}

// The letter (in logical order) that a pen gap between two right-to-left
// letters follows, the right one's last; 0 when either is not one.
char32_t letter_before_gap(const Unit& left, const Unit& right) {
  const char32_t before = base_letter(right, true);
  return is_right_to_left(before) && is_right_to_left(base_letter(left, false)) ? before : 0;
}

// Whether a pen gap without a drawn space lies inside a word, as the page
// itself says: the letter before it is drawn in a form that joins the next
// (its text map gives the initial or medial presentation form), so no word
// ends there whatever the line's other gaps say. Qt spreads the glyphs of a
// justified line evenly and maps each glyph to its form.
bool joined_by_form(const Unit& left, const Unit& right) {
  return right.space_left == 0 && right.joins_next_form && letter_before_gap(left, right) != 0;
}

// The natural word space of each font without a space of its own, as a
// share of its size: the middle of the spaces the producer drew beside its
// glyphs, else of those drawn on the page (cairo draws them in a font of
// their own, and Latin words in another), else the middle of its
// wide pen gaps on the page, else a share of its glyphs' middle advance (as
// the width a gap must pass, doubled).
std::map<int, double> page_spaces(const std::vector<Line>& lines) {
  std::map<int, std::vector<double>> drawn;
  std::map<int, std::vector<double>> gaps;
  std::map<int, std::vector<double>> advances;
  for (const Line& line : lines) {
    for (size_t i = 0; i < line.units.size(); ++i) {
      const Unit& u = line.units[i];
      if (u.space_width > 0 || u.font_size <= 0) continue;
      if (u.width > 0) advances[u.font].push_back(u.width / u.font_size);
      if (i == 0) {
        if (u.space_left > 0) drawn[u.font].push_back(u.space_left / u.font_size);
        continue;
      }
      const Unit& left = line.units[i - 1];
      const double gap = (u.x - (left.x + left.width)) / u.font_size;
      // A drawn space is as wide as the pen moved past it, where that is
      // less than its glyph's advance (word spacing tightened by the page).
      if (u.space_left > 0) drawn[u.font].push_back(std::min(u.space_left / u.font_size, std::max(gap, 0.0)));
      if (left.font != u.font || u.space_left > 0 || joined_by_form(left, u)) continue;
      if (gap > kLeastGap && gap < kGutter) gaps[u.font].push_back(gap);
    }
  }
  // Spaces drawn in any font of the page: a producer that draws spaces may
  // draw them in a font of their own.
  std::vector<double> page_drawn;
  for (const auto& [font, d] : drawn) page_drawn.insert(page_drawn.end(), d.begin(), d.end());
  std::map<int, double> out;
  for (auto& [font, values] : advances) {
    const std::vector<double>& d = drawn[font];
    const std::vector<double>& g = gaps[font];
    if (!d.empty()) {
      out[font] = median(d);
    } else if (!page_drawn.empty()) {
      out[font] = median(page_drawn);
    } else if (g.size() >= kSpaceSamples) {
      out[font] = median(g);
    } else {
      out[font] = median(std::move(values)) * kAdvanceShare / kSpaceShare;
    }
  }
  return out;
}

// The natural word space beside a unit: its font's own, or the page's
// measure of it.
double natural_space(const Unit& u, const std::map<int, double>& spaces) {
  if (u.space_width > 0) return u.space_width;
  const auto it = spaces.find(u.font);
  return it == spaces.end() ? 0 : it->second * u.font_size;
}

// Whether a pen gap between two right-to-left letters follows a letter that
// never joins the next.
bool after_non_joining(const Unit& left, const Unit& right) {
  const char32_t before = letter_before_gap(left, right);
  return before != 0 && !joins_next(before);
}

// Whether it follows a letter that joins the next.
bool after_joining(const Unit& left, const Unit& right) {
  const char32_t before = letter_before_gap(left, right);
  return before != 0 && joins_next(before);
}

// Whether a pen gap follows an upright letter that never joins the next.
bool after_upright(const Unit& left, const Unit& right) {
  const char32_t before = letter_before_gap(left, right);
  return before != 0 && upright_non_joining(before);
}

// Whether a pen gap follows a letter that never joins the next and is not
// upright: ر ز و and their kin, whose tails reach under the next letter, so
// that a font may kern that letter away inside a word.
bool after_tail(const Unit& left, const Unit& right) {
  const char32_t before = letter_before_gap(left, right);
  return before != 0 && joins_previous(before) && !joins_next(before) && !upright_non_joining(before);
}

// On a page that draws no spaces (the TeX engines set a line's words apart
// by its glue, one width for the whole line, wider only after a sentence's
// point), a gap after a letter with a tail parts two words only when it is
// as wide as the line's narrowest word gap between other letters, where the
// line has kGlueSamples of them: a font's own kerning after ر or ز before a
// final ع opens gaps inside words nearly as wide as a word space.
void keep_glue_gaps(const Line& line, const std::vector<bool>& ruled, std::vector<bool>& breaks) {
  auto glue_gap = [&](size_t k) {
    const Unit& left = line.units[k - 1];
    const Unit& right = line.units[k];
    return breaks[k] && !ruled[k] && left.font_size == right.font_size;
  };
  double narrowest = std::numeric_limits<double>::infinity();
  size_t samples = 0;
  for (size_t k = 1; k < breaks.size(); ++k) {
    const Unit& left = line.units[k - 1];
    const Unit& right = line.units[k];
    const double gap = right.x - (left.x + left.width);
    // Only gaps between two letters measure the glue: TeX widens it after a
    // point, and cells and columns stand further apart.
    if (!glue_gap(k) || letter_before_gap(left, right) == 0 || after_tail(left, right) ||
        gap >= kGutter * right.font_size) {
      continue;
    }
    narrowest = std::min(narrowest, gap);
    ++samples;
  }
  if (samples < kGlueSamples) return;
  for (size_t k = 1; k < breaks.size(); ++k) {
    const Unit& left = line.units[k - 1];
    const Unit& right = line.units[k];
    if (glue_gap(k) && after_tail(left, right) && right.x - (left.x + left.width) < kGlueShare * narrowest) {
      breaks[k] = false;
    }
  }
}

// The narrower of two units' measures (0 when neither has one).
double narrower(const Unit& left, const Unit& right, const std::function<double(const Unit&)>& measure) {
  double out = 0;
  for (const Unit* u : {&left, &right}) {
    const double m = measure(*u);
    if (m > 0) out = out > 0 ? std::min(out, m) : m;
  }
  return out;
}

// The natural word space between two units: the narrower of their fonts'
// spaces (0 when neither has a measure).
double pair_space(const Unit& left, const Unit& right, const std::map<int, double>& advances) {
  return narrower(left, right, [&](const Unit& u) { return natural_space(u, advances); });
}

// A line's spaces the producer drew, and its pen gaps without one wider
// than half a space. A line draws its spaces when the first are as many as
// the second: XeTeX draws a stray space glyph here and there (a verbatim
// command) and sets every other word apart by the pen alone.
struct SpaceCounts {
  size_t drawn = 0;
  size_t undrawn = 0;
  bool draws() const { return drawn > 0 && drawn >= undrawn; }
};
SpaceCounts space_counts(const Line& line, const std::map<int, double>& advances) {
  SpaceCounts out;
  for (size_t k = 1; k < line.units.size(); ++k) {
    const Unit& left = line.units[k - 1];
    const Unit& right = line.units[k];
    if (right.space_left > 0) {
      ++out.drawn;
    } else if (const double space = pair_space(left, right, advances);
               space > 0 && !joined_by_form(left, right) && right.x - (left.x + left.width) > kSpaceShare * space) {
      ++out.undrawn;
    }
  }
  return out;
}

// The least gap without a drawn space that parts two words, as after a
// letter that joins the next.
double least_joined_gap(const Unit& left, const Unit& right, const std::map<int, double>& advances) {
  return std::max(kJoinedGapShare * pair_space(left, right, advances), kLeastGap * right.font_size);
}

// The fonts of a page that draws its spaces whose words ending in an upright
// letter that never joins the next are set apart by the pen: their gaps
// after such letters as wide as a word gap after a letter that joins are
// kUprightSamples at least and at least half as many as the spaces drawn
// after such letters. A font that draws the spaces after such letters and
// leaves a gap after one now and then may be kerning inside a word (PakType
// Ajrak leaves 0.27 of its size after alef in چائے); on a page of few such
// words the counts cannot tell, but there such a gap, wider than most of a
// space, reads as a space already.
std::set<int> pen_after_upright(const std::vector<Line>& lines, const std::map<int, double>& advances) {
  std::map<int, std::pair<size_t, size_t>> counts;  // font: gaps, drawn spaces
  for (const Line& line : lines) {
    for (size_t k = 1; k < line.units.size(); ++k) {
      const Unit& left = line.units[k - 1];
      const Unit& right = line.units[k];
      if (!after_upright(left, right)) continue;
      const double gap = right.x - (left.x + left.width);
      if (right.space_left > 0) {
        ++counts[right.font].second;
      } else if (gap > least_joined_gap(left, right, advances) && gap < kGutter * right.font_size) {
        ++counts[right.font].first;
      }
    }
  }
  std::set<int> out;
  for (const auto& [font, c] : counts) {
    if (c.first >= kUprightSamples && 2 * c.first >= c.second) out.insert(font);
  }
  return out;
}

// The fonts of a page that draws its spaces whose words ending in a letter
// with a tail are set apart by the pen. A font's kerning is a function of
// the two glyphs it stands between, so a pair of glyphs drawn touching in one
// place and, after such a letter, as far apart as a word gap after a letter
// that joins in another, with no space drawn, was parted there by something
// else: the pen setting words apart, or a tab stop or a table cell. So the
// gaps of such pairs must be half as many as the spaces drawn after such
// letters at least: one tab after ر on a page of Writer's drawn spaces does
// not make the font's kerned gaps inside words word gaps.
std::set<int> pen_after_tail(const std::vector<Line>& lines, const std::map<int, double>& advances) {
  using Pair = std::tuple<int, unsigned, unsigned>;  // font, the glyph before the gap, the glyph after
  auto pair_of = [](const Unit& left, const Unit& right) -> std::optional<Pair> {
    if (right.space_left > 0 || left.font != right.font || left.font_size != right.font_size || left.code == 0 ||
        right.code == 0) {
      return std::nullopt;
    }
    return Pair{right.font, right.code, left.code};
  };
  // First the pairs a word gap parts after such a letter (few, and none on
  // most pages), with how often, and the spaces drawn after such letters;
  // then which of those pairs are drawn touching.
  std::map<Pair, size_t> apart;
  std::map<int, size_t> drawn;
  for (const Line& line : lines) {
    for (size_t k = 1; k < line.units.size(); ++k) {
      const Unit& left = line.units[k - 1];
      const Unit& right = line.units[k];
      if (!after_tail(left, right)) continue;
      const double gap = right.x - (left.x + left.width);
      if (right.space_left > 0) {
        ++drawn[right.font];
      } else if (const std::optional<Pair> pair = pair_of(left, right);
                 pair && gap > least_joined_gap(left, right, advances) && gap < kGutter * right.font_size) {
        ++apart[*pair];
      }
    }
  }
  std::set<int> out;
  if (apart.empty()) return out;
  std::set<Pair> touching;
  for (const Line& line : lines) {
    for (size_t k = 1; k < line.units.size(); ++k) {
      const Unit& left = line.units[k - 1];
      const Unit& right = line.units[k];
      if (right.x - (left.x + left.width) > kLeastGap * right.font_size) continue;
      if (const std::optional<Pair> pair = pair_of(left, right); pair && apart.contains(*pair)) touching.insert(*pair);
    }
  }
  std::map<int, size_t> parted;
  for (const Pair& pair : touching) parted[std::get<0>(pair)] += apart[pair];
  for (const auto& [font, gaps] : parted) {
    if (2 * gaps >= drawn[font]) out.insert(font);
  }
  return out;
}

// The fonts of a page that draws its spaces whose letters the producer sets
// apart inside words: kSpaceSamples gaps at least, as wide as a word gap
// after a letter that joins, after letters drawn in a form that joins the
// next (Qt spreads a justified line's glyphs evenly). Their gaps after
// letters that never join tell no word apart, so the pen sets no word of
// theirs: the page says its words apart with its drawn spaces.
std::set<int> letter_spaced(const std::vector<Line>& lines, const std::map<int, double>& advances) {
  std::map<int, size_t> counts;
  for (const Line& line : lines) {
    for (size_t k = 1; k < line.units.size(); ++k) {
      const Unit& left = line.units[k - 1];
      const Unit& right = line.units[k];
      if (joined_by_form(left, right) && right.x - (left.x + left.width) > least_joined_gap(left, right, advances)) {
        ++counts[right.font];
      }
    }
  }
  std::set<int> out;
  for (const auto& [font, count] : counts) {
    if (count >= kSpaceSamples) out.insert(font);
  }
  return out;
}

// The fonts of a page whose words the pen sets apart after an upright letter
// that never joins the next, and after a letter with a tail; none of those
// whose letters are set apart inside words.
struct PenFonts {
  std::set<int> upright;
  std::set<int> tail;
  std::set<int> spaced;
};
PenFonts pen_fonts(const std::vector<Line>& lines, const std::map<int, double>& advances) {
  PenFonts out{pen_after_upright(lines, advances), pen_after_tail(lines, advances), letter_spaced(lines, advances)};
  for (const int font : out.spaced) {
    out.upright.erase(font);
    out.tail.erase(font);
  }
  return out;
}

// On a page that draws its spaces, the least gap without a drawn space
// that parts two words after a letter that joins the next, or after one
// that never does in a font whose words the pen sets apart after such a
// letter (0 when the gap follows none of them).
double joined_gap(const Unit& left, const Unit& right, const std::map<int, double>& advances,
                  const PenFonts& fonts) {
  if (right.space_left > 0 || joined_by_form(left, right)) return 0;
  if (!after_joining(left, right) && !(fonts.upright.contains(right.font) && after_upright(left, right)) &&
      !(fonts.tail.contains(right.font) && after_tail(left, right))) {
    return 0;
  }
  return least_joined_gap(left, right, advances);
}

// For each font of a page that draws its spaces, the middle of its word
// gaps without a drawn space after letters that join the next, as a share
// of its size, where it has kSpaceSamples of them at least: a page whose
// producer sets words apart by the pen alone.
std::map<int, double> pen_gaps(const std::vector<Line>& lines, const std::map<int, double>& advances,
                               const PenFonts& fonts) {
  std::map<int, std::vector<double>> gaps;
  for (const Line& line : lines) {
    for (size_t k = 1; k < line.units.size(); ++k) {
      const Unit& left = line.units[k - 1];
      const Unit& right = line.units[k];
      const double least = joined_gap(left, right, advances, fonts);
      const double gap = right.x - (left.x + left.width);
      if (least > 0 && gap > least && gap < kGutter * right.font_size && !fonts.spaced.contains(right.font)) {
        gaps[right.font].push_back(gap / right.font_size);
      }
    }
  }
  std::map<int, double> out;
  for (auto& [font, values] : gaps) {
    if (values.size() >= kSpaceSamples) out[font] = median(std::move(values));
  }
  return out;
}

bool word_break(const Unit& left, const Unit& right, const std::map<int, double>& advances,
                const std::map<int, double>& pen, const PenFonts& fonts, bool drawn, bool line_drawn) {
  if (right.space_left > 0) return true;
  if (joined_by_form(left, right)) return false;
  const double gap = right.x - (left.x + left.width);
  const double space = pair_space(left, right, advances);
  double least = (drawn ? kUndrawnSpaceShare : kSpaceShare) * space;
  if (line_drawn && after_non_joining(left, right)) least = std::max(least, kNonJoiningGap * right.font_size);
  if (space > 0 && gap > least) return true;
  if (drawn) {
    if (const double joined = joined_gap(left, right, advances, fonts); joined > 0 && gap > joined) return true;
    const double pen_gap = narrower(left, right, [&](const Unit& u) {
      const auto it = pen.find(u.font);
      return it == pen.end() ? 0 : it->second * u.font_size;
    });
    if (pen_gap > 0 && gap > kPenGapShare * pen_gap) return true;
  }
  if (left.font_size > 0 && right.font_size > 0) {
    const double ratio = std::max(left.font_size, right.font_size) / std::min(left.font_size, right.font_size);
    if (ratio > kFontSizeStep) return true;
  }
  return false;
}

// For each sorted line, whether a rule the page draws crosses the gap before
// each of its units at the height of their letters, clear of both: a
// table's column border between two cells set closer than a word space
// (Writer's header cells a few points apart). A rule that meets a glyph's
// ink is no border of it (a slide's paragraph run over a table).
std::vector<std::vector<bool>> ruled_gaps(const std::vector<Line>& lines, const std::vector<Rule>& rules) {
  std::vector<std::vector<bool>> out;
  for (const Line& line : lines) out.emplace_back(line.units.size(), false);
  if (rules.empty()) return out;
  struct Gap {
    double from;
    double to;
    size_t line;
    size_t unit;
  };
  std::vector<Gap> gaps;
  std::vector<RuleQuery> queries;
  for (size_t l = 0; l < lines.size(); ++l) {
    const std::vector<Unit>& units = lines[l].units;
    for (size_t k = 1; k < units.size(); ++k) {
      const Unit& left = units[k - 1];
      const Unit& right = units[k];
      const double from = left.x + left.width;
      const double to = right.x;
      if (left.rotation != right.rotation || from > to) continue;
      const double bearing = std::min(to - from, kRuleBearing * std::min(left.font_size, right.font_size));
      const double y = (left.y + left.height / 2 + right.y + right.height / 2) / 2;
      queries.push_back({left.rotation, y, gaps.size()});
      gaps.push_back({from - bearing, to + bearing, l, k});
    }
  }
  sweep_rules(rules, std::move(queries), [&](size_t i, const ActiveRules& active) {
    const Gap& g = gaps[i];
    const auto crossing = active.lower_bound({g.from, -kNoEnd, 0});
    out[g.line][g.unit] = crossing != active.end() && std::get<0>(*crossing) <= g.to;
  });
  return out;
}

}  // namespace

// One sweep down the page for each rotation, the rules crossing the current
// height kept by x, so that a page of many rules and queries costs no more
// than sorting them.
void sweep_rules(const std::vector<Rule>& rules, std::vector<RuleQuery> queries,
                 const std::function<void(size_t, const ActiveRules&)>& visit) {
  if (rules.empty()) return;
  std::vector<size_t> sorted(rules.size());
  for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  std::ranges::sort(sorted, {}, [&](size_t i) { return std::pair(rules[i].rotation, rules[i].top); });
  std::ranges::sort(queries, {}, [](const RuleQuery& q) { return std::pair(q.rotation, q.y); });
  ActiveRules active;
  using Ending = std::pair<double, ActiveRules::iterator>;
  auto later = [](const Ending& a, const Ending& b) { return a.first > b.first; };
  std::priority_queue<Ending, std::vector<Ending>, decltype(later)> endings(later);
  size_t next = 0;
  int rotation = queries.empty() ? 0 : queries.front().rotation;
  for (const RuleQuery& q : queries) {
    if (q.rotation != rotation) {
      active.clear();
      endings = decltype(endings)(later);
      rotation = q.rotation;
    }
    while (next < sorted.size() &&
           std::pair(rules[sorted[next]].rotation, rules[sorted[next]].top) <= std::pair(q.rotation, q.y)) {
      const size_t i = sorted[next++];
      const Rule& r = rules[i];
      if (r.rotation == q.rotation && r.bottom >= q.y) endings.emplace(r.bottom, active.insert({r.x, r.top, i}).first);
    }
    while (!endings.empty() && endings.top().first < q.y) {
      active.erase(endings.top().second);
      endings.pop();
    }
    visit(q.id, active);
  }
}

std::vector<std::vector<bool>> word_breaks(const std::vector<Line>& lines, const std::vector<Rule>& rules) {
  const std::vector<std::vector<bool>> ruled = ruled_gaps(lines, rules);
  const std::map<int, double> advances = page_spaces(lines);
  std::vector<SpaceCounts> counts;
  SpaceCounts page;
  for (const Line& line : lines) {
    counts.push_back(space_counts(line, advances));
    page.drawn += counts.back().drawn;
    page.undrawn += counts.back().undrawn;
  }
  const bool drawn = page.draws();
  const PenFonts fonts = drawn ? pen_fonts(lines, advances) : PenFonts{};
  const std::map<int, double> pen = drawn ? pen_gaps(lines, advances, fonts) : std::map<int, double>{};
  std::vector<std::vector<bool>> out;
  for (size_t l = 0; l < lines.size(); ++l) {
    const Line& line = lines[l];
    std::vector<bool> breaks(line.units.size(), false);
    const bool line_drawn = counts[l].draws();
    for (size_t k = 1; k < breaks.size(); ++k) {
      breaks[k] = ruled[l][k] || word_break(line.units[k - 1], line.units[k], advances, pen, fonts, drawn, line_drawn);
    }
    if (page.drawn == 0) keep_glue_gaps(line, ruled[l], breaks);
    for (size_t k = 1; k < breaks.size(); ++k) {
      breaks[k] = breaks[k] || digit_meets_arabic(line, k, k + 1 < breaks.size() && breaks[k + 1]) ||
                  comma_between_letters(line, k);
    }
    out.push_back(std::move(breaks));
  }
  return out;
}

}  // namespace zedevared_uzo::rag::pdf_layout::detail
