// Glyph layout of one long word: a page holding a single word of equal,
// touching glyphs, every fourth with a mark (a row of underscores under an Arabic line, a hash, one
// long Arabic word) read back by the PDF glyph layout, beside its Latin twin
// of as many glyphs, for 1,000, 3,000 and 5,000 glyphs. The Latin twin is the
// baseline: the two should take about the same time, growing linearly.
// Then one line of an Arabic letter and 160,000 Arabic-Indic digits, one of
// an Arabic letter and 160,000 fathas drawn from it onwards, and one of the
// fathas stacked on the letter (copies of one glyph, read once), beside a
// Latin line of as many glyphs: each must be read in well under 2 s (the
// rules that look along a right-to-left run once per character would take
// minutes).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "rag/pdf/layout.h"

namespace rz = zedevared_uzo;
namespace layout = rz::rag::pdf_layout;

namespace {

// One word of `n` glyphs of `letter`, drawn one after the other with an
// advance of 6 points each, at 12 points, with a mark on every fourth.
std::vector<layout::Glyph> long_word(char32_t letter, size_t n) {
  std::vector<layout::Glyph> glyphs;
  for (size_t i = 0; i < n; ++i) {
    const double x = 40 + 6.0 * static_cast<double>(i);
    if (i % 4 == 0) glyphs.push_back({U"\u064E", x + 2, 36, 0, 12, 0, 3});
    glyphs.push_back({std::u32string(1, letter), x, 40, 6, 12, 0, 3});
  }
  return glyphs;
}

// The best of three runs, in seconds.
double read_time(const std::vector<layout::Glyph>& words, size_t glyphs) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto start = rz::bench::Clock::now();
    const std::string text = layout::page_text(words);
    best = std::min(best, rz::bench::seconds_since(start));
    if (text.empty() || text.size() < glyphs) rz::bench::die("the word was not read whole");
  }
  return best;
}

// An Arabic letter and then `n` glyphs of `c`, each `advance` wide (0 for
// marks, drawn over the letter and on past it, each 1.5 pt further: marks
// stacked on one spot are copies of one another and read once).
std::vector<layout::Glyph> long_run(char32_t c, size_t n, double advance) {
  std::vector<layout::Glyph> glyphs = {{U"\u0628", 40, 40, 6, 12, 0, 3}};
  for (size_t i = 0; i < n; ++i) {
    const double x = advance > 0 ? 46 + advance * static_cast<double>(i) : 42 + 1.5 * static_cast<double>(i);
    glyphs.push_back({std::u32string(1, c), x, advance > 0 ? 40.0 : 36.0, advance, 12, 0, 3});
  }
  return glyphs;
}

}  // namespace

int main() {
  std::printf("%-8s %12s %12s %8s\n", "glyphs", "arabic ms", "latin ms", "ratio");
  for (size_t n : {1000, 3000, 5000}) {
    const double arabic = read_time(long_word(U'\u0628', n), n);
    const double latin = read_time(long_word(U'a', n), n);
    std::printf("%-8zu %12.3f %12.3f %8.2f\n", n, arabic * 1e3, latin * 1e3, arabic / latin);
  }
  constexpr size_t kRun = 160'000;
  const double latin = read_time(long_run(U'a', kRun, 6), kRun);
  const double digits = read_time(long_run(U'\u0663', kRun, 6), kRun);
  const double marks = read_time(long_run(U'\u064E', kRun, 0), kRun);
  std::printf("line of 160,000 Arabic-Indic digits: %.3f s (latin line of as many: %.3f s, ratio %.2f)\n", digits,
              latin, digits / latin);
  std::printf("line of 160,000 marks from one letter on: %.3f s (latin line of as many: %.3f s, ratio %.2f)\n", marks,
              latin, marks / latin);
  // The same marks stacked on the letter: copies of one mark, read once.
  std::vector<layout::Glyph> stacked = long_run(U'\u064E', kRun, 0);
  for (layout::Glyph& g : stacked) g.x = g.text == U"\u064E" ? 42 : g.x;
  const double copies = read_time(stacked, 1);
  std::printf("line of 160,000 copies of a mark on one letter: %.3f s (latin line of as many: %.3f s, ratio %.2f)\n",
              copies, latin, copies / latin);
  return 0;
}
