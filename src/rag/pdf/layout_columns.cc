// Columns: a page set in two columns whose lines the library reads across
// comes back column by column.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include "rag/pdf/layout_internal.h"

namespace zedevared_uzo::rag::pdf_layout::detail {

namespace {

// Lines of columns follow each other at most this many line heights apart
// (the rows of a table may stand further apart).
constexpr double kColumnStep = 2.0;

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

// Whether two lines stand at one height (their tops less than half a line
// apart, as a word joins a line; the cells of one row of XeTeX's tables stood
// within 0.01 pt of each other, the rows 14.9 pt apart at 12 pt) and side by
// side, neither reaching into the other.
bool side_by_side(const Line& a, const Line& b) {
  const double height = std::min(a.bottom - a.top, b.bottom - b.top);
  if (std::abs(a.top - b.top) >= 0.5 * height) return false;
  const auto [a_left, a_right] = line_edges(a);
  const auto [b_left, b_right] = line_edges(b);
  return a_right <= b_left || b_right <= a_left;
}

// The library may give a table's columns as blocks of their own, one after
// the other: a run of lines going down the page, then lines beside its last
// ones, each at the height of one of them, down to its last. Those lines join
// the run's line by line, so that a row of the table is one line again (and a
// page of two columns given one column after the other is read as across,
// which the rule below reads column by column again).
std::vector<Line> join_rows(std::vector<Line> lines) {
  std::vector<Line> out;
  for (size_t i = 0; i < lines.size();) {
    size_t end = i + 1;
    while (end < lines.size() && lines[end].top > lines[end - 1].top) ++end;
    while (end < lines.size()) {
      size_t first = i;
      while (first < end && !side_by_side(lines[first], lines[end])) ++first;
      const size_t rows = end - first;
      if (rows < 2 || end + rows > lines.size()) break;
      bool beside = true;
      for (size_t k = 1; k < rows && beside; ++k) beside = side_by_side(lines[first + k], lines[end + k]);
      if (!beside) break;
      for (size_t k = 0; k < rows; ++k) {
        Line& row = lines[first + k];
        Line& cell = lines[end + k];
        row.top = std::min(row.top, cell.top);
        row.bottom = std::max(row.bottom, cell.bottom);
        for (Unit& u : cell.units) row.units.push_back(std::move(u));
        sort_display(row);
      }
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(end),
                  lines.begin() + static_cast<std::ptrdiff_t>(end + rows));
    }
    for (; i < end; ++i) out.push_back(std::move(lines[i]));
  }
  return out;
}

}  // namespace

// A page set in two columns whose lines stand side by side: the library
// reads such lines across, a line of one column beside the line of the other
// at the same height, or in turns. A run of lines that all keep clear of one
// band at least a gutter wide, two or more of them standing on both sides of
// it, is read column by column: the right one first where most of its
// letters are right to left. Each line of the run stands within two line
// heights of the one before it; a row with two such gaps or more is a
// table's, read across as it stands.
std::vector<Line> read_columns(std::vector<Line> drawn) {
  std::vector<Line> lines = join_rows(std::move(drawn));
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

}  // namespace zedevared_uzo::rag::pdf_layout::detail
