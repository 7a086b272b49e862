#include "rag/pdf_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zedevared_uzo::rag::pdf_layout {
namespace {

std::u32string u32(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out += v;
    i += n;
  }
  return out;
}

// One row as a producer draws it, left to right on the page: each entry a
// glyph 6 wide; " " leaves a word gap; an entry starting with "^" is a
// zero-width mark drawn at the next glyph's left edge (before its letter),
// one starting with "~" a mark over the middle of the glyph before it.
std::vector<Glyph> row(double y, const std::vector<std::string>& display) {
  std::vector<Glyph> out;
  double x = 40;
  for (const std::string& g : display) {
    if (g == " ") {
      x += 5;
    } else if (g[0] == '^') {
      out.push_back({u32(g.substr(1)), x - 1, y + 2, 0, 20});
    } else if (g[0] == '~') {
      out.push_back({u32(g.substr(1)), x - 3, y - 3, 0, 20});
    } else {
      out.push_back({u32(g), x, y, 6, 20});
      x += 6;
    }
  }
  return out;
}

TEST(PdfLayoutTest, RowsComeBackInLogicalOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> display;
    const char* text;
  };
  const Case cases[] = {
      // "لا" is one glyph whose text is already in logical order.
      {"lam-alef ligatures stay whole",
       {"م", "لا", "س", "ل", "ا", " ", "د", "ج", "و", "ي", " ", "لا"},
       "لا يوجد السلام"},
      {"hamza lam-alef forms", {"م", "لا", "س", "لإ", " ", "ن", "لأ"}, "لأن لإسلام"},
      {"marks drawn before their letter", {"^ِ", "م", "^ْ", "س", "^ِ", "ب"}, "بِسْمِ"},
      {"marks drawn after their letter", {"م", "~ِ", "س", "~ْ", "ب", "~ِ"}, "بِسْمِ"},
      {"tatweel is a letter", {"ب", "ا", "ـ", "ـ", "ـ", "ت", "ك"}, "كتـــاب"},
      {"Arabic-Indic digits keep their order", {"م", "ك", " ", "١٢٠", " ", "ة", "ع", "ر", "س", "ب"}, "بسرعة ١٢٠ كم"},
      {"a Latin model name inside an Arabic row",
       {"Model", " ", "X-200", " ", "ز", "ا", "ر", "ط", "ل", "ا"},
       "الطراز Model X-200"},
      {"an Arabic amount inside an English row",
       {"The", " ", "price", " ", "is",    " ", "ل", "ا", "ي", "ر", " ",
        "١٢٣", " ", "for",   " ", "X-200", " ", "م", "و", "ي", "ل", "ا"},
       "The price is ١٢٣ ريال for X-200 اليوم"},
      {"European digits after a Latin word", {"Model", " ", "42", " ", "ب", "ت", "ك"}, "Model 42 كتب"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_text(row(40, c.display)), c.text) << c.name;
  }
}

TEST(PdfLayoutTest, RowsTopToBottomAndMarksStayOnTheirRow) {
  std::vector<Glyph> page = row(70, {"م", "ك"});
  for (const Glyph& g : row(40, {"^ِ", "م", "^ْ", "س", "^ِ", "ب"})) page.push_back(g);
  EXPECT_EQ(page_text(page), "بِسْمِ\nكم");
  // A letter whose box took in a mark above stands lower than its row, yet
  // does not pull the next row into it.
  std::vector<Glyph> offset = row(40, {"ب", "ت", "ك"});
  offset.push_back({U"\u0623\u064E", 58, 53.7, 6, 21.7});
  for (const Glyph& g : row(61.7, {"ب", "ا", "ت"})) offset.push_back(g);
  EXPECT_EQ(page_text(offset), "كتب\nأَتاب");
  EXPECT_EQ(page_text({}), "");
}

TEST(PdfLayoutTest, BidiControlsAreDropped) {
  EXPECT_EQ(drop_bidi_controls("\u202Bمرحبا\u202C \u202Aab\u202C\u202D\u202E \u2066x\u2067\u2068\u2069"), "مرحبا ab x");
  EXPECT_EQ(drop_bidi_controls("\u200Fplain\u2065"), "\u200Fplain\u2065");
  EXPECT_TRUE(has_right_to_left(U"abc ﻻ"));
  EXPECT_FALSE(has_right_to_left(U"abc ١٢٣"));
}

}  // namespace
}  // namespace zedevared_uzo::rag::pdf_layout
