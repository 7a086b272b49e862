// Columns and cells: a page set in two columns whose lines the library reads
// across comes back column by column, and a ruled table's wrapped cells are
// read in their places in their rows.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>

#include "rag/pdf/layout_internal.h"

namespace zedevared_uzo::rag::pdf_layout::detail {

namespace {

// Lines of columns follow each other at most this many line heights apart
// (the rows of a table may stand further apart).
constexpr double kColumnStep = 2.0;
// A footer stands below the page's other lines by this many of its own
// line heights at least (ConTeXt's page number: 34 of them; Gnumeric's
// footer: 40).
constexpr double kFooterClearance = 2.0;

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
// which the rule below reads column by column again). The pieces of a row
// whose wrapped cells were put in place stay as they are: Writer draws each
// cell whole, and joined by height the lines of two wrapped cells of a row
// would interleave.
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
      for (size_t k = 0; k < rows && beside; ++k) {
        beside = (k == 0 || side_by_side(lines[first + k], lines[end + k])) && !lines[first + k].in_row &&
                 !lines[end + k].in_row;
      }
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

// A line drawn before the page's other lines that stands alone at its foot,
// below every other line of the page by kFooterClearance of its height at
// least, is read last: ConTeXt and Gnumeric draw the page number and the
// footer before the body.
void footer_last(std::vector<Line>& lines) {
  auto upright = [](const Line& line) { return !line.units.empty() && line.units.front().rotation == 0; };
  size_t lowest = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (upright(lines[i]) && (lowest == lines.size() || lines[i].top > lines[lowest].top)) lowest = i;
  }
  if (lowest + 1 >= lines.size()) return;
  const double clearance = kFooterClearance * (lines[lowest].bottom - lines[lowest].top);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != lowest && upright(lines[i]) && lines[i].bottom + clearance > lines[lowest].top) return;
  }
  std::rotate(lines.begin() + static_cast<std::ptrdiff_t>(lowest), lines.begin() + static_cast<std::ptrdiff_t>(lowest) + 1,
              lines.end());
}

}  // namespace

// A page set in two columns whose lines stand side by side: the library
// reads such lines across, a line of one column beside the line of the other
// at the same height, or in turns. A run of lines that all keep clear of one
// band at least a gutter wide, two or more of them standing on both sides of
// it, is read column by column: the right one first where most of its
// letters are right to left. Each line of the run stands within two line
// heights of the one before it; a row with two such gaps or more is a
// table's, read across as it stands, and so is a run that holds a piece of a
// ruled row put in place with its wrapped cells: the gutter between two of
// that row's cells, beside the same gutter in the next row, is no page's
// (Writer's right-to-left table whose middle and left cells wrap: read as
// columns, the next row's right cell came up beside this row's).
std::vector<Line> read_columns(std::vector<Line> drawn) {
  footer_last(drawn);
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
    bool table = gutter_count(lines[i]) > 1 || lines[i].in_row;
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
      table = table || gutter_count(lines[end]) > 1 || lines[end].in_row;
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

namespace {

double middle(const Line& line) { return (line.top + line.bottom) / 2; }

// The ruled cell a line stands in: the rules nearest its left and right
// ends (a side bearing allowed) that cross its middle, when none crosses it
// between them; each by its place among the page's rules.
struct RuledCell {
  size_t left = 0;
  size_t right = 0;
};

std::vector<std::optional<RuledCell>> ruled_cells(const std::vector<Line>& lines, const std::vector<Rule>& rules) {
  std::vector<std::optional<RuledCell>> out(lines.size());
  std::vector<RuleQuery> queries;
  for (size_t l = 0; l < lines.size(); ++l) {
    if (!lines[l].units.empty()) queries.push_back({lines[l].units.front().rotation, middle(lines[l]), l});
  }
  sweep_rules(rules, std::move(queries), [&](size_t l, const ActiveRules& active) {
    const auto [left, right] = line_edges(lines[l]);
    const double bearing = kRuleBearing * (lines[l].bottom - lines[l].top);
    const auto after = active.upper_bound({left + bearing, kNoEnd, std::numeric_limits<size_t>::max()});
    if (after == active.begin() || after == active.end() || std::get<0>(*after) < right - bearing) return;
    const auto before = active.lower_bound({std::get<0>(*std::prev(after)), -kNoEnd, 0});
    out[l] = RuledCell{std::get<2>(*before), std::get<2>(*after)};
  });
  return out;
}

// The rules that run across the lines of each rotation (a table's row
// borders), in those lines' frame: at y, from left to right, by y. A rule
// across the page's lines is recorded for the lines it runs along, those of
// the rotation a quarter turn back, at x = -y.
class RowBorders {
 public:
  explicit RowBorders(const std::vector<Rule>& rules) {
    for (const Rule& r : rules) by_rotation_[(r.rotation + 1) % 4].push_back({-r.x, r.top, r.bottom});
    for (auto& borders : by_rotation_) std::ranges::sort(borders, {}, &Border::y);
  }
  // Whether a border of lines of ROTATION runs between heights FROM and TO
  // across x.
  bool between(int rotation, double from, double to, double x) const {
    const std::vector<Border>& borders = by_rotation_[static_cast<size_t>(rotation) % 4];
    for (auto it = std::ranges::upper_bound(borders, from, {}, &Border::y); it != borders.end() && it->y < to; ++it) {
      if (it->left <= x && x <= it->right) return true;
    }
    return false;
  }

 private:
  struct Border {
    double y;
    double left;
    double right;
  };
  std::array<std::vector<Border>, 4> by_rotation_;
};

// A cell of the row line that holds lines of its own below it, between two
// rules: its edges, its lines in the order drawn, and the middle of the
// lowest of them.
struct WrappedCell {
  double left = 0;
  double right = 0;
  std::vector<Line> lines;
  double reach = 0;
};

// The row line with its wrapped cells' lines put in their places: the row
// cut before each such cell ends in reading order (right to left where most
// of the row's letters are), each cell's lines after the piece that holds
// its first line.
void put_in_place(Line row, std::vector<WrappedCell> wrapped, std::vector<Line>& out) {
  if (wrapped.empty()) {
    out.push_back(std::move(row));
    return;
  }
  size_t right_to_left = 0;
  size_t left_to_right = 0;
  auto count = [&](const Line& line) {
    for (const Unit& u : line.units) {
      for (char32_t c : u.text) {
        right_to_left += is_right_to_left(c) ? 1 : 0;
        left_to_right += is_left_to_right(c) ? 1 : 0;
      }
    }
  };
  count(row);
  for (const WrappedCell& cell : wrapped) std::ranges::for_each(cell.lines, count);
  const bool rtl = right_to_left >= left_to_right;
  if (rtl) {
    std::ranges::sort(wrapped, std::greater{}, &WrappedCell::left);
  } else {
    std::ranges::sort(wrapped, {}, &WrappedCell::right);
  }
  std::vector<Line> pieces(wrapped.size() + 1);
  for (Unit& u : row.units) {
    const double centre = u.x + u.width / 2;
    const auto cell = std::ranges::partition_point(
        wrapped, [&](const WrappedCell& c) { return rtl ? centre < c.left : centre > c.right; });
    Line& piece = pieces[static_cast<size_t>(cell - wrapped.begin())];
    piece.top = std::min(piece.top, u.y);
    piece.bottom = std::max(piece.bottom, u.y + u.height);
    piece.units.push_back(std::move(u));
  }
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (!pieces[k].units.empty()) {
      pieces[k].column = row.column;
      pieces[k].in_row = true;
      out.push_back(std::move(pieces[k]));
    }
    if (k < wrapped.size()) {
      for (Line& line : wrapped[k].lines) {
        line.in_row = true;
        out.push_back(std::move(line));
      }
    }
  }
}

}  // namespace

// A table cell that wraps stands in its row as the row's line and lines of
// its own below it, within the rules that bound the cell. XeTeX draws a row
// left to right and each wrapped cell's lines one under the other before
// the cells after it, which come back to the row's line: read line by line,
// a right-to-left row's cells right of the wrapped one would come after the
// cell's later lines. Here a line that stands below the row's line, wholly
// within one ruled cell whose rules run up across the row's line, with no
// rule across the cell between them (the next row), is that cell's, and a
// line drawn after it beside the row's line at its height joins the row's
// line; the row's line is then cut at the cell, the cell's lines read after
// the piece that holds its first line. Lines that already come in reading
// order (Writer draws each cell whole) stay in it. It runs on the lines as
// drawn, before the columns are read: joining lines beside each other into
// rows first would interleave the lines of two wrapped cells of one row.
std::vector<Line> read_cells(std::vector<Line> lines, const std::vector<Rule>& rules) {
  if (rules.empty() || lines.size() < 2) return lines;
  const std::vector<std::optional<RuledCell>> cells = ruled_cells(lines, rules);
  const RowBorders borders(rules);
  std::vector<Line> out;
  for (size_t i = 0; i < lines.size();) {
    Line row = std::move(lines[i++]);
    if (row.units.empty()) continue;
    const int rotation = row.units.front().rotation;
    std::pair<double, double> edges = line_edges(row);
    std::vector<WrappedCell> wrapped;
    bool after_cell = false;
    while (i < lines.size()) {
      Line& next = lines[i];
      const double height = std::min(row.bottom - row.top, next.bottom - next.top);
      if (next.units.empty() || next.units.front().rotation != rotation) break;
      if (const std::optional<RuledCell>& cell = cells[i]; cell && middle(next) > row.bottom) {
        const Rule& left = rules[cell->left];
        const Rule& right = rules[cell->right];
        const double row_middle = middle(row);
        auto crosses_row = [&](const Rule& r) { return r.top <= row_middle && row_middle <= r.bottom; };
        auto same = std::ranges::find_if(wrapped, [&](const WrappedCell& c) { return c.left == left.x && c.right == right.x; });
        const double reach = same != wrapped.end() ? same->reach : row_middle;
        if (crosses_row(left) && crosses_row(right) && edges.first < right.x && left.x < edges.second &&
            !borders.between(rotation, reach, middle(next), (left.x + right.x) / 2)) {
          if (same == wrapped.end()) same = wrapped.insert(wrapped.end(), {left.x, right.x, {}, 0});
          same->reach = middle(next);
          same->lines.push_back(std::move(next));
          after_cell = true;
          ++i;
          continue;
        }
      }
      const auto [next_left, next_right] = line_edges(next);
      if (after_cell && next.column == row.column && std::abs(next.top - row.top) < 0.5 * height &&
          (next_right <= edges.first || edges.second <= next_left)) {
        row.top = std::min(row.top, next.top);
        row.bottom = std::max(row.bottom, next.bottom);
        std::ranges::move(next.units, std::back_inserter(row.units));
        sort_display(row);
        edges = line_edges(row);
        after_cell = false;
        ++i;
        continue;
      }
      break;
    }
    put_in_place(std::move(row), std::move(wrapped), out);
  }
  return out;
}

}  // namespace zedevared_uzo::rag::pdf_layout::detail
