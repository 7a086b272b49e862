// Glyph layout of one long word: a page holding a single word of equal,
// touching glyphs, every fourth with a mark (a row of underscores under an Arabic line, a hash, one
// long Arabic word) read back by the PDF glyph layout, beside its Latin twin
// of as many glyphs, for 1,000, 3,000 and 5,000 glyphs. The Latin twin is the
// baseline: the two should take about the same time, growing linearly.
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

}  // namespace

int main() {
  std::printf("%-8s %12s %12s %8s\n", "glyphs", "arabic ms", "latin ms", "ratio");
  for (size_t n : {1000, 3000, 5000}) {
    const double arabic = read_time(long_word(U'\u0628', n), n);
    const double latin = read_time(long_word(U'a', n), n);
    std::printf("%-8zu %12.3f %12.3f %8.2f\n", n, arabic * 1e3, latin * 1e3, arabic / latin);
  }
  return 0;
}
