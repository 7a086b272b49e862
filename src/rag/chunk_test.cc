/*
 * Checks chunk_text against hand-built pages and against random ones. The table rows build the
 * expected chunks from the same helper strings as their input, so each cut and overlap can be read
 * off the lengths, and a second test reuses one row to pin its lengths. The random test has no
 * exact chunks to compare with, so it checks rules instead: no chunk is empty, untrimmed or too
 * long, and the characters kept by visible() still appear in order.
 */
#include "rag/chunk.h"

#include <gtest/gtest.h>

#include <random>

#include "core/text.h"

namespace zedevared_uzo::rag {
namespace {

std::string rep(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}
std::string xs(size_t n) { return std::string(n, 'x'); }
// The last n characters of UTF-8 text.
std::string tail(const std::string& text, size_t n) {
  // n must not exceed the character count, or the unsigned subtraction wraps.
  return text.substr(utf8_prefix_bytes(text, utf8_char_count(text) - n));
}

// A paragraph of 397 characters: short words and single spaces, with a
// space 150 characters from its end.
std::string paragraph397(char letter) {
  std::string p(397, letter);
  for (size_t i = 0; i < p.size(); ++i) {
    // Puts a space at index 247, where 396 - 247 = 149 and 149 % 5 = 4, which is 150 characters
    // from the end. An overlap therefore starts right after it and holds 149 characters. The first
    // and last characters stay letters, so trimming changes nothing.
    if ((396 - i) % 5 == 4) p[i] = ' ';
  }
  return p;
}

struct ChunkCase {
  const char* name;
  std::vector<PageText> pages;
  std::vector<TextChunk> expected;
};

std::vector<ChunkCase> cases() {
  const std::string p1 = paragraph397('a'), p2 = paragraph397('b'), p3 = paragraph397('c'), p4 = paragraph397('d'),
                    p5 = paragraph397('e'), p6 = paragraph397('f');
  const std::string c1 = p1 + "\n\n" + p2;
  // The second chunk has 149 + 2 + 397 + 2 + 397 = 947 characters. Before its last paragraph the
  // packer compares 548 + 397 = 945 with its limit, so both paragraphs fit; a third would not.
  const std::string c2 = tail(p2, 149) + "\n\n" + p3 + "\n\n" + p4;
  const std::string c3 = tail(p4, 149) + "\n\n" + p5 + "\n\n" + p6;
  // The full stop is at index 599, so the first window has 600 characters; the space after it is
  // trimmed from the second.
  const std::string b1200 = xs(599) + ". " + rep("y", 599);
  const std::string b1501 = xs(400) + "." + xs(399) + " " + rep("y", 700);
  // This string and the next put the full stop at index 500 and 501, one on each side of
  // kEarliestCut.
  const std::string b1101_500 = xs(500) + "." + xs(600);
  const std::string b1101_501 = xs(501) + "." + xs(599);
  const std::string b2500 = xs(1000) + rep("y", 1000) + rep("z", 500);
  // The last line feed in the first 1000 characters is at 14 * 70 - 1 = 979. The chunk ends before
  // it, and the overlap starts after the space at 829, which leaves 149 characters.
  const std::string lines = rep(rep("ab ", 22) + "abc\n", 20);  // lines of 70 characters
  // Each letter takes two bytes, so a cut that counted bytes would show up as a wrong length.
  const std::string ar = rep("ب", 599);
  const std::string w75 = rep("w", 75);
  return {
      {"three paragraphs, one double blank line",
       {{1, "One.\n\nTwo two.\n\n\n\nThree."}},
       {{1, "One.\n\nTwo two.\n\nThree."}}},
      {"sentence end at 599",
       {{std::nullopt, b1200}},
       {{std::nullopt, xs(599) + "."}, {std::nullopt, xs(149) + ".\n\n" + rep("y", 599)}}},
      {"sentence end too early, space at 800",
       {{std::nullopt, b1501}},
       {{std::nullopt, b1501.substr(0, 800)},
        {std::nullopt, tail(b1501.substr(0, 800), 150) + "\n\n" + rep("y", 700)}}},
      {"sentence end at 500 is not used",
       {{std::nullopt, b1101_500}},
       {{std::nullopt, b1101_500.substr(0, 1000)}, {std::nullopt, xs(150) + "\n\n" + xs(101)}}},
      {"sentence end at 501 is used",
       {{std::nullopt, b1101_501}},
       {{std::nullopt, xs(501) + "."}, {std::nullopt, xs(149) + ".\n\n" + xs(599)}}},
      {"hard cuts of 2500 characters",
       {{std::nullopt, b2500}},
       {{std::nullopt, xs(1000)},
        {std::nullopt, xs(150) + "\n\n" + rep("y", 1000)},
        {std::nullopt, rep("y", 150) + "\n\n" + rep("z", 500)}}},
      {"six paragraphs over two pages",
       {{1, p1 + "\n\n" + p2 + "\n\n" + p3 + "\n\n" + p4 + "\n\n" + p5}, {2, p6}},
       {{1, c1}, {1, c2}, {1, c3}}},
      {"no pages", {}, {}},
      {"empty and blank pages", {{1, ""}, {2, " \n\n \t\n\n\n"}}, {}},
      {"exactly 1000 characters", {{std::nullopt, xs(1000)}}, {{std::nullopt, xs(1000)}}},
      {"1001 characters",
       {{std::nullopt, xs(1000) + "y"}},
       {{std::nullopt, xs(1000)}, {std::nullopt, xs(150) + "\n\ny"}}},
      {"a line feed ends a sentence",  // a space stands later, but the line end wins
       {{std::nullopt, lines}},
       {{std::nullopt, lines.substr(0, 979)},
        {std::nullopt, lines.substr(830, 149) + "\n\n" + lines.substr(980, 419)}}},
      {"Arabic full stop cuts",
       {{std::nullopt, ar + "۔" + ar + "ب"}},
       {{std::nullopt, ar + "۔"}, {std::nullopt, tail(ar, 149) + "۔\n\n" + ar + "ب"}}},
      {"Arabic question mark cuts",
       {{std::nullopt, ar + "؟" + ar + "ب"}},
       {{std::nullopt, ar + "؟"}, {std::nullopt, tail(ar, 149) + "؟\n\n" + ar + "ب"}}},
      {"Arabic comma does not cut",
       {{std::nullopt, ar + "،" + ar + "ب"}},
       {{std::nullopt, ar + "،" + rep("ب", 400)}, {std::nullopt, rep("ب", 150) + "\n\n" + rep("ب", 200)}}},
      {"pages 3 and 4 share a chunk", {{3, "Short three."}, {4, "Short four."}}, {{3, "Short three.\n\nShort four."}}},
      {"short paragraph then a long window, no overlap",
       {{std::nullopt, xs(100) + "\n\n" + rep("y", 900)}},
       {{std::nullopt, xs(100)}, {std::nullopt, rep("y", 900)}}},
      {"single paragraph is trimmed", {{std::nullopt, "  \n hello world \n"}}, {{std::nullopt, "hello world"}}},
      {"no cut at a page boundary", {{1, "end of one"}, {2, "start of two"}}, {{1, "end of one\n\nstart of two"}}},
      {"windows of one block joined",
       {{std::nullopt, xs(501) + "." + std::string(400, ' ') + rep("y", 100)}},
       {{std::nullopt, xs(501) + ".\n\n" + rep("y", 100)}}},
      {"a remainder the last chunk ends with",
       {{std::nullopt, xs(840) + "\n\n" + w75 + "\n\n" + w75 + "\n\n" + w75}},
       {{std::nullopt, xs(840) + "\n\n" + w75 + "\n\n" + w75}}},
  };
}

TEST(ChunkTextTest, TableOfCases) {
  for (const auto& c : cases()) {
    const auto chunks = chunk_text(c.pages);
    // Stops before the loop, which indexes both lists by the same i.
    ASSERT_EQ(chunks.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].page, c.expected[i].page) << c.name << " #" << i;
      EXPECT_EQ(chunks[i].content, c.expected[i].content) << c.name << " #" << i;
    }
  }
}

TEST(ChunkTextTest, SixParagraphLengths) {
  // Picks "six paragraphs over two pages" by position, so a row added before it shifts the index.
  const auto c = cases()[6];
  const auto chunks = chunk_text(c.pages);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(utf8_char_count(chunks[0].content), 796u);
  EXPECT_EQ(utf8_char_count(chunks[1].content), 947u);
  EXPECT_EQ(utf8_char_count(chunks[2].content), 947u);
}

// The non-white-space characters of a text, as code points.
std::u32string visible(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_prefix_bytes(text.substr(i), 1);
    char32_t c = 0;
    // Decode the one character.
    const auto* b = reinterpret_cast<const unsigned char*>(text.data() + i);
    // The lead byte gives its low bits and each further byte six more: D8 A8 becomes (0x18 << 6) |
    // 0x28 = 0x628.
    if (n == 1) c = b[0];
    if (n == 2) c = ((b[0] & 0x1F) << 6) | (b[1] & 0x3F);
    if (n == 3) c = ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F);
    if (n == 4) c = ((b[0] & 0x07) << 18) | ((b[1] & 0x3F) << 12) | ((b[2] & 0x3F) << 6) | (b[3] & 0x3F);
    // White space is left out because trimming and the inserted blank lines change it.
    if (!is_unicode_white_space(c)) out += c;
    i += n;
  }
  return out;
}

TEST(ChunkTextTest, RandomPagesKeepEveryCharacterInOrder) {
  const std::vector<std::string> pieces = {"كتاب", "مدرسة", "قرأ", "the", "library", "x",    "٢٠٢٤",   "؟",  "۔", ".",
                                           " ",    " ",     " ",   " ",   "\n",      "\n\n", "\n\n\n", "\t", "،"};
  // The fixed seed gives the same documents on every run.
  std::mt19937 rng(20240611);
  for (int doc = 0; doc < 200; ++doc) {
    std::vector<PageText> pages;
    const int page_count = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < page_count; ++p) {
      std::string text;
      const size_t n = rng() % 3000;
      // Sometimes a long run without white space, to force hard cuts.
      for (size_t k = 0; k < n; ++k) text += (doc % 7 == 0 && k % 300 != 0) ? "y" : pieces[rng() % pieces.size()];
      pages.push_back({static_cast<uint32_t>(p + 1), text});
    }
    std::u32string input, output;
    for (const auto& p : pages) input += visible(p.text);
    for (const auto& c : chunk_text(pages)) {
      ASSERT_FALSE(c.content.empty());
      ASSERT_EQ(trim_white_space(c.content), c.content);
      // The limit is 150 characters of overlap, a separator of 2 and a full window of 1000.
      ASSERT_LE(utf8_char_count(c.content), 1152u);
      output += visible(c.content);
    }
    size_t at = 0;  // the input must be a subsequence of the chunks' characters
    // Overlaps repeat characters, so the output may be longer than the input. Taking the earliest
    // match for each input character finds the subsequence whenever there is one.
    for (char32_t c : output) {
      if (at < input.size() && input[at] == c) ++at;
    }
    ASSERT_EQ(at, input.size()) << "document " << doc;
  }
}

}  // namespace
}  // namespace zedevared_uzo::rag
