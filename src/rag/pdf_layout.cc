#include "rag/pdf_layout.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <numeric>

#include "core/text.h"

namespace zedevared_uzo::rag::pdf_layout {

namespace {

// A space is read between two glyphs of a row when the gap between their
// boxes exceeds this share of the row's glyph height (about 0.15 em; the
// boxes are the glyphs' advances, so letters of one word touch).
constexpr double kSpaceGap = 0.1;

bool in(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

bool is_combining_mark(char32_t c) {
  return in(c, 0x0300, 0x036F) || in(c, 0x0483, 0x0489) || in(c, 0x0591, 0x05BD) || c == 0x05BF ||
         in(c, 0x05C1, 0x05C2) || in(c, 0x05C4, 0x05C5) || c == 0x05C7 || in(c, 0x0610, 0x061A) ||
         in(c, 0x064B, 0x065F) || c == 0x0670 || in(c, 0x06D6, 0x06DC) || in(c, 0x06DF, 0x06E4) ||
         in(c, 0x06E7, 0x06E8) || in(c, 0x06EA, 0x06ED) || in(c, 0x08D3, 0x08E1) || in(c, 0x08E3, 0x08FF) ||
         in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) || in(c, 0x20D0, 0x20FF) || in(c, 0xFE20, 0xFE2F);
}

bool is_rtl_block(char32_t c) {
  return in(c, 0x0590, 0x08FF) || in(c, 0xFB1D, 0xFDFF) || in(c, 0xFE70, 0xFEFE) || in(c, 0x10800, 0x10FFF) ||
         in(c, 0x1E800, 0x1EFFF);
}

// The bidirectional classes that matter here.
enum class Kind { kLeft, kRight, kEuropeanNumber, kArabicNumber, kNeutral };

Kind kind_of(char32_t c) {
  if (in(c, U'0', U'9') || in(c, 0x06F0, 0x06F9)) return Kind::kEuropeanNumber;
  if (in(c, 0x0660, 0x0669) || in(c, 0x066B, 0x066C) || in(c, 0x0600, 0x0605) || c == 0x06DD) {
    return Kind::kArabicNumber;
  }
  if (is_combining_mark(c) || c == 0x060C || c == 0x066A) return Kind::kNeutral;
  if (is_rtl_block(c)) return Kind::kRight;
  if (in(c, U'A', U'Z') || in(c, U'a', U'z')) return Kind::kLeft;
  if (c >= 0x00C0 && c != 0x00D7 && c != 0x00F7 && !in(c, 0x2000, 0x2BFF) && !in(c, 0x3000, 0x303F) &&
      !in(c, 0xFE00, 0xFE6F) && !in(c, 0xFEFF, 0xFF20)) {
    return Kind::kLeft;
  }
  return Kind::kNeutral;
}

// A glyph's class: its first strong letter, else its first digit.
Kind kind_of(const std::u32string& text) {
  Kind number = Kind::kNeutral;
  for (char32_t c : text) {
    const Kind k = kind_of(c);
    if (k == Kind::kLeft || k == Kind::kRight) return k;
    if (number == Kind::kNeutral && (k == Kind::kEuropeanNumber || k == Kind::kArabicNumber)) number = k;
  }
  return number;
}

bool has_mark(const std::u32string& text) {
  return std::ranges::any_of(text, [](char32_t c) { return is_combining_mark(c); });
}

bool only_marks(const std::u32string& text) {
  return !text.empty() && std::ranges::all_of(text, [](char32_t c) { return is_combining_mark(c); });
}

// One unit of a row: a base glyph with the marks that sit on it, or a space.
struct Unit {
  std::u32string text;
  Kind kind = Kind::kNeutral;
  int level = 0;
};

struct Row {
  double top = 0;
  double bottom = 0;
  std::vector<size_t> bases;  // indexes into the page's glyphs
};

// The embedding levels the bidirectional algorithm gave the units of a row,
// found again from display order: letters by their direction, numbers by
// their neighbours, spaces and punctuation by the units on both sides.
void assign_levels(std::vector<Unit>& units, bool rtl) {
  const Kind outside = rtl ? Kind::kRight : Kind::kLeft;
  auto strong_before = [&](size_t i) {
    while (i-- > 0) {
      if (units[i].kind == Kind::kLeft || units[i].kind == Kind::kRight) return units[i].kind;
    }
    return outside;
  };
  for (size_t i = 0; i < units.size(); ++i) {
    Unit& u = units[i];
    switch (u.kind) {
      case Kind::kRight:
        u.level = 1;
        break;
      case Kind::kLeft:
        u.level = rtl ? 2 : 0;
        break;
      case Kind::kArabicNumber:
        u.level = 2;
        break;
      case Kind::kEuropeanNumber:
        u.level = rtl || strong_before(i) == Kind::kRight ? 2 : 0;
        break;
      case Kind::kNeutral:
        u.level = -1;
        break;
    }
  }
  // A number counts as right-to-left beside spaces unless it stayed at the
  // left-to-right level.
  auto direction = [&](size_t i) {
    const Unit& u = units[i];
    if (u.kind == Kind::kLeft || u.kind == Kind::kRight) return u.kind;
    return u.level % 2 == 0 && u.level < 2 ? Kind::kLeft : Kind::kRight;
  };
  for (size_t i = 0; i < units.size();) {
    if (units[i].kind != Kind::kNeutral) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < units.size() && units[end].kind == Kind::kNeutral) ++end;
    const Kind before = i == 0 ? outside : direction(i - 1);
    const Kind after = end == units.size() ? outside : direction(end);
    int level = rtl ? 1 : 0;
    if (before == after) level = before == Kind::kRight ? 1 : (rtl ? 2 : 0);
    for (size_t k = i; k < end; ++k) units[k].level = level;
    i = end;
  }
}

// Reverses every run at or above each level, highest first: the same steps
// that took logical order to display order take it back.
void reorder(std::vector<Unit>& units) {
  int highest = 0;
  for (const Unit& u : units) highest = std::max(highest, u.level);
  for (int level = highest; level >= 1; --level) {
    for (size_t i = 0; i < units.size();) {
      if (units[i].level < level) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < units.size() && units[end].level >= level) ++end;
      std::reverse(units.begin() + static_cast<std::ptrdiff_t>(i), units.begin() + static_cast<std::ptrdiff_t>(end));
      i = end;
    }
  }
}

std::string row_text(const std::vector<Glyph>& glyphs, const Row& row, const std::vector<std::u32string>& marks) {
  std::vector<size_t> order = row.bases;
  std::ranges::sort(order, [&](size_t a, size_t b) { return glyphs[a].x < glyphs[b].x; });
  const double height = row.bottom - row.top;
  std::vector<Unit> units;
  size_t right_letters = 0;
  size_t left_letters = 0;
  for (size_t n = 0; n < order.size(); ++n) {
    const Glyph& g = glyphs[order[n]];
    if (n > 0) {
      const Glyph& prev = glyphs[order[n - 1]];
      const bool wide = g.x - (prev.x + prev.width) > kSpaceGap * height;
      if (prev.space_after || (wide && !has_mark(prev.text) && !has_mark(g.text))) {
        units.push_back({U" ", Kind::kNeutral, 0});
      }
    }
    for (char32_t c : g.text) {
      const Kind k = kind_of(c);
      if (k == Kind::kRight) ++right_letters;
      if (k == Kind::kLeft) ++left_letters;
    }
    units.push_back({g.text + marks[order[n]], kind_of(g.text), 0});
  }
  const bool rtl = right_letters > 0 && right_letters >= left_letters;
  assign_levels(units, rtl);
  reorder(units);
  std::string out;
  for (const Unit& u : units) {
    for (char32_t c : u.text) append_utf8(out, c);
  }
  return out;
}

}  // namespace

bool has_right_to_left(const std::u32string& text) {
  return std::ranges::any_of(text, [](char32_t c) { return kind_of(c) == Kind::kRight; });
}

std::string page_text(const std::vector<Glyph>& glyphs) {
  std::vector<size_t> bases;
  std::vector<size_t> mark_glyphs;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (glyphs[i].text.empty()) continue;
    (only_marks(glyphs[i].text) ? mark_glyphs : bases).push_back(i);
  }
  if (bases.empty()) std::swap(bases, mark_glyphs);
  auto middle_y = [&](size_t i) { return glyphs[i].y + glyphs[i].height / 2; };
  std::ranges::stable_sort(bases, [&](size_t a, size_t b) { return middle_y(a) < middle_y(b); });

  // Rows: the heights where most glyphs stand, each glyph then joining the
  // nearest (a letter whose box took in a mark stands a little off its row,
  // and must neither start a row nor pull two together).
  std::vector<double> heights;
  for (size_t i : bases) heights.push_back(glyphs[i].height);
  std::ranges::nth_element(heights, heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2));
  const double half_height = heights.empty() ? 0 : heights[heights.size() / 2] / 2;
  std::map<long, size_t> at_height;  // glyph middles, to half a point
  for (size_t i : bases) ++at_height[std::lround(middle_y(i) * 2)];
  std::vector<std::pair<size_t, long>> by_count;
  for (const auto& [key, count] : at_height) by_count.emplace_back(count, key);
  std::ranges::stable_sort(by_count, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<double> middles;
  for (const auto& [count, key] : by_count) {
    const double m = static_cast<double>(key) / 2;
    if (std::ranges::none_of(middles, [&](double r) { return std::abs(r - m) < half_height; })) middles.push_back(m);
  }
  std::ranges::sort(middles);
  std::vector<Row> rows(middles.size(),
                        Row{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), {}});
  for (size_t i : bases) {
    size_t nearest = 0;
    for (size_t r = 1; r < middles.size(); ++r) {
      if (std::abs(middles[r] - middle_y(i)) < std::abs(middles[nearest] - middle_y(i))) nearest = r;
    }
    Row& row = rows[nearest];
    row.top = std::min(row.top, glyphs[i].y);
    row.bottom = std::max(row.bottom, glyphs[i].y + glyphs[i].height);
    row.bases.push_back(i);
  }

  // Each mark joins the nearest row, and there the base whose left edge
  // (where a zero-width mark drawn before its letter stands) or middle
  // (where one drawn after it stands) is nearest.
  std::vector<std::u32string> marks(glyphs.size());
  for (size_t m : mark_glyphs) {
    const double mx = glyphs[m].x + glyphs[m].width / 2;
    const double my = middle_y(m);
    const Row* nearest = nullptr;
    double row_distance = std::numeric_limits<double>::infinity();
    for (const Row& row : rows) {
      const double d = my < row.top ? row.top - my : (my > row.bottom ? my - row.bottom : 0);
      if (d < row_distance) {
        row_distance = d;
        nearest = &row;
      }
    }
    size_t base = 0;
    double best = std::numeric_limits<double>::infinity();
    for (size_t b : nearest->bases) {
      const Glyph& g = glyphs[b];
      const double d = std::min(std::abs(mx - g.x), std::abs(mx - (g.x + g.width / 2)));
      if (d < best) {
        best = d;
        base = b;
      }
    }
    marks[base] += glyphs[m].text;
  }

  std::string out;
  for (const Row& row : rows) {
    if (!out.empty()) out += '\n';
    out += row_text(glyphs, row, marks);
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
