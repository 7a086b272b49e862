// Cutting the library's word boxes into glyphs and lines: the pieces of one
// glyph of several characters come together again, marks join their letters
// and a line's units are put in display order.
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <tuple>

#include "rag/pdf_layout_internal.h"

namespace zedevared_uzo::rag::pdf_layout::detail {

namespace {

// A mark given a width above this share of its height was spread over its
// letter's box with it (marks themselves take no advance).
constexpr double kSpreadMark = 0.02;
// Two glyphs this share of their height apart stand at one place.
constexpr double kSamePlace = 0.02;
// The most letters one glyph draws (the ligature of the word Allah, lam lam
// heh), and the most marks one letter carries (shadda, a vowel, a dagger
// alef and a small high mark).
constexpr size_t kMostLetters = 3;
constexpr size_t kMostMarks = 4;
// Two glyphs of one letter drawn on their own in one font size are as wide
// as each other to within this (in points): the library computes both from
// the same advance. A lam-alef ligature's half came within 0.006 pt of a lam
// drawn alone (Noto Sans Arabic, Chromium, 13 pt), while lams, and alefs
// beginning words, drawn apart matched to 0.0000 pt in every producer.
constexpr double kSameAdvance = 1e-3;

// Whether glyph `next` could be a further piece of the glyph starting at
// `first`: as wide (the last piece ends where the next glyph starts, so it
// may differ a little) and touching the one before it.
bool same_piece(const std::vector<Glyph>& g, size_t first, size_t next) {
  const double w = g[first].width;
  return std::abs(g[next].width - w) <= kSameWidth * w + 1e-3 &&
         std::abs(g[next].x - (g[next - 1].x + g[next - 1].width)) < 1e-3;
}

bool is_lam(const Glyph& g) { return g.text == U"\u0644"; }

bool is_alef_glyph(const Glyph& g) { return g.text.size() == 1 && is_alef(g.text[0]); }

// Whether glyph i of a word is an alef standing alone: at the right end of
// the box, where its word begins, or left of a letter that never joins the
// next (in logical order, after it).
bool lone_alef(const std::vector<Glyph>& g, size_t i) {
  if (!is_alef_glyph(g[i])) return false;
  if (i + 1 == g.size()) return true;
  const std::u32string& before = g[i + 1].text;
  return !before.empty() && !only_marks(before) && !is_mark(before.back()) && is_right_to_left(before.back()) &&
         !joins_next(before.back());
}

// Whether glyphs i and i + 1 of a word could be the two halves of a lam-alef
// ligature: a lam and an alef as wide as each other, touching.
bool lam_alef_halves(const std::vector<Glyph>& g, size_t i) {
  return i + 1 < g.size() && is_lam(g[i]) && is_alef_glyph(g[i + 1]) && same_piece(g, i, i + 1);
}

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

// The letters sorted by letter, each width once.
DrawnLetters sorted_letters(DrawnLetters letters) {
  auto key = [](const DrawnLetter& d) { return std::tuple(d.letter, d.font_size, d.width); };
  std::ranges::sort(letters, {}, key);
  const auto repeats = std::ranges::unique(letters, {}, key);
  letters.erase(repeats.begin(), repeats.end());
  return letters;
}

}  // namespace

std::optional<std::vector<Word>> fold_presentation_forms(const std::vector<Word>& words) {
  const auto has_form = [](const Glyph& g) { return std::ranges::any_of(g.text, presentation_form); };
  if (!std::ranges::any_of(words, [&](const Word& w) { return std::ranges::any_of(w.glyphs, has_form); })) {
    return std::nullopt;
  }
  std::vector<Word> out = words;
  for (Word& word : out) {
    for (Glyph& g : word.glyphs) {
      if (!has_form(g)) continue;
      std::u32string text;
      for (char32_t c : g.text) text += presentation_form(c) ? base_letters(c) : std::u32string(1, c);
      g.text = std::move(text);
    }
  }
  return out;
}

DrawnLetters drawn_lams_and_alefs(const std::vector<Word>& words) {
  DrawnLetters out;
  for (const Word& word : words) {
    const std::vector<Glyph>& g = word.glyphs;
    for (size_t i = 0; i < g.size(); ++i) {
      // A lam only where no alef stands left of it: a lam and an alef side
      // by side may be a cut ligature whose second half the producer placed
      // a little off (LibreOffice: up to 0.15 pt at 13 pt).
      const bool lam = is_lam(g[i]) && (i + 1 == g.size() || (!is_alef_glyph(g[i + 1]) && !only_marks(g[i + 1].text)));
      // An alef only where it stands alone in a box of several glyphs (a box
      // of one glyph may hold a glyph of any word): in some fonts a
      // ligature's half is exactly as wide as an alef joined to the letter
      // before it.
      const bool alef = g.size() > 1 && lone_alef(g, i) && !(i > 0 && lam_alef_halves(g, i - 1));
      if (lam || alef) out.push_back({g[i].text[0], g[i].font_size, g[i].width});
    }
  }
  return sorted_letters(std::move(out));
}

DrawnLetters drawn_joined_alefs(const std::vector<Word>& words) {
  DrawnLetters out;
  for (const Word& word : words) {
    const std::vector<Glyph>& g = word.glyphs;
    for (size_t i = 0; i + 1 < g.size(); ++i) {
      const std::u32string& before = g[i + 1].text;
      const bool joined = is_alef_glyph(g[i]) && before.size() == 1 && !is_lam(g[i + 1]) && joins_next(before[0]);
      const bool piece = i > 0 && (is_lam(g[i - 1]) || only_marks(g[i - 1].text));
      if (joined && !piece) out.push_back({g[i].text[0], g[i].font_size, g[i].width});
    }
  }
  return sorted_letters(std::move(out));
}

namespace {

// Whether a glyph is as wide as its letter drawn on its own somewhere on the
// page, in the same font size.
bool seen_drawn(const DrawnLetters& drawn, const Glyph& g) {
  const auto from = std::ranges::lower_bound(drawn, g.text[0], {}, &DrawnLetter::letter);
  for (auto it = from; it != drawn.end() && it->letter == g.text[0]; ++it) {
    if (std::abs(it->font_size - g.font_size) < kSameAdvance && std::abs(it->width - g.width) < kSameAdvance) {
      return true;
    }
  }
  return false;
}

// Whether glyphs [first, last) of a word are the pieces of one glyph of
// several characters, in logical order: the library cuts such a glyph into
// equal widths. Told apart from letters drawn one by one by what they hold:
// one letter with marks (a letter drawn with its harakat), the lam-alef
// ligature, lam with alef maksura or the ligature of the word Allah. Drawn
// apart, a lam and an alef would stand the other way round, alef to the
// left, and in some fonts (those that draw an initial lam and an alef about
// as wide) they look just like a cut ligature: but a ligature's halves are
// halves of its own advance, while a lam drawn on its own is as wide as a lam
// drawn alone elsewhere on the page, and an alef beginning a word as one
// beginning another word.
bool one_glyph(const std::vector<Glyph>& g, size_t first, size_t last, const DrawnLetters& drawn) {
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
  const bool lam_alef = letters.size() == 2 && letters[0] == U'\u0644' && is_alef(letters[1]) &&
                        !(last - first == 2 && (seen_drawn(drawn, g[first]) ||
                                                (lone_alef(g, first + 1) && seen_drawn(drawn, g[first + 1]))));
  return (marks && letters.size() == 1) || lam_alef || letters == U"\u0644\u0649" || letters == U"\u0644\u0644\u0647";
}

// Whether the page's producer draws a letter's marks before the letter and
// gives the letter's text to the first glyph drawn: most marks that follow a
// letter in a word box come as an equal share of one glyph's width with it,
// rather than as a glyph of a width of its own; marks drawn after their
// letter come as glyphs of their own, and match its width only by chance.
// Letter and mark pairs, shared against own width, on one vowelled page per
// font at 13 pt: Chromium 30:20 (Amiri) to 47:4 (Noto Naskh Arabic);
// LibreOffice 0:18 (Amiri) to 2:9 (Noto Sans Arabic) and 2:11 (DejaVu Sans);
// XeLaTeX 0:10 to 0:17.
bool marks_drawn_first(const std::vector<Word>& words) {
  size_t shared = 0;
  size_t own = 0;
  for (const Word& word : words) {
    const std::vector<Glyph>& g = word.glyphs;
    for (size_t i = 1; i < g.size(); ++i) {
      if (!only_marks(g[i].text) || only_marks(g[i - 1].text)) continue;
      if (same_piece(g, i - 1, i)) {
        ++shared;
      } else if (g[i].width > kSpreadMark * g[i].height) {
        ++own;
      }
    }
  }
  return shared > own;
}

// The units of a word, and the glyphs of marks standing alone, to be placed
// on the letter below them.
void cut_word(const Word& word, const DrawnLetters& drawn, const DrawnLetters& joined_alefs, bool marks_first,
              std::vector<Unit>& units, std::vector<Glyph>& loose_marks) {
  const std::vector<Glyph>& g = word.glyphs;
  const size_t first_unit = units.size();
  for (size_t i = 0; i < g.size();) {
    // A group grows only as far as one glyph reaches, so a long word of
    // equal glyphs (a row of underscores, a hash) is cut in linear time. It
    // starts with a letter: the pieces of a glyph come in logical order, a
    // mark after its letter, so a mark as wide as the next letter is that
    // of the letter before it.
    size_t end = i + 1;
    size_t letters = only_marks(g[i].text) ? 0 : 1;
    size_t marks = 1 - letters;
    while (letters > 0 && end < g.size() && same_piece(g, i, end)) {
      (only_marks(g[end].text) ? marks : letters) += 1;
      if (letters > kMostLetters || marks > kMostMarks) break;
      ++end;
    }
    // A lam-alef carrying marks comes as a lam, its marks and an alef; the
    // alef, its last piece, ends where the next glyph starts, which may be
    // drawn into the ligature (0.28 pt left of 1.38 pt in DejaVu Sans,
    // Chromium, 13 pt). An alef as wide as one joined to the letter before
    // it elsewhere on the page is that alef, ending the word before a lam
    // with marks (المحالّ: 2.976 pt beside a lam's 3.366 pt halves in
    // Amiri, 3.960 pt beside 4.284 pt in DejaVu Sans, Chromium, 13 pt, each
    // as wide as the alef of التجارية).
    if (end - i > 1 && end < g.size() && is_lam(g[i]) && is_alef_glyph(g[end]) && g[end].width < g[i].width &&
        std::abs(g[end].x - (g[end - 1].x + g[end - 1].width)) < 1e-3 && !seen_drawn(joined_alefs, g[end])) {
      ++end;
    }
    while (end > i + 1 && !one_glyph(g, i, end, drawn)) --end;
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
      // Only where marks are drawn first does the letter's box start at one.
      letter.marks_spread = letter.marks_spread || (u.marks_spread && marks_first);
      letter.cut_by_mark = !marks_first && end == g.size();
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

}  // namespace

// The lines of the page: a word continues the line of the word before it
// when it stands mostly within that word's height. The library gives the
// lines of a block one below the other, so only pieces of one line (a word
// cut at its marks, a footnote mark) and cells side by side on one row meet
// here. A letter whose box took in a mark stands a little off its line: it
// is compared with its neighbour alone, so it never pulls two lines together.
std::vector<Line> group_lines(const std::vector<Word>& words, std::vector<Glyph>& loose_marks) {
  std::vector<Line> lines;
  const DrawnLetters drawn = drawn_lams_and_alefs(words);
  const DrawnLetters joined_alefs = drawn_joined_alefs(words);
  const bool marks_first = marks_drawn_first(words);
  double last_top = 0;
  double last_bottom = 0;
  for (const Word& word : words) {
    std::vector<Unit> units;
    cut_word(word, drawn, joined_alefs, marks_first, units, loose_marks);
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
}  // namespace zedevared_uzo::rag::pdf_layout::detail
