#include "rag/normalize.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::rag {
namespace {

struct NormCase {
  const char* input;
  const char* tokens;  // the content_norm: tokens joined by single spaces
};

// The worked examples and edge cases, one row each; the FTS5 test below
// reuses the Arabic rows.
const NormCase kArabicCases[] = {
    {"والكتاب", "كتاب"},
    {"الْمَدْرَسَةُ", "مدرسه"},  // harakat and sukun dropped, ة folded, ال stripped
    {"مُدَرِّس", "مدرس"},      // shadda
    {"بالإنجليزية", "انجليزيه"},
    {"للطلاب", "طلاب"},
    {"كالبحر", "بحر"},
    {"ٱلرحمن", "رحمن"},
    {"أحمد", "احمد"},
    {"سؤال", "سوال"},
    {"مسئول", "مسيول"},
    {"آمن إيمان", "امن ايمان"},
    {"مستشفى", "مستشفي"},
    {"هٰذا", "هذا"},         // U+0670 superscript alef
    {"الرَّحِيمِۖ", "رحيم"},     // a Quranic mark (U+06D6) at the end
    {"مـــرحبا", "مرحبا"},  // tatweel inside a word
    {"\uFEFB", "لا"},       // lam-alef ligature
    {"\uFDF2", "له"},       // the ligature of Allah: ا ل ل ه, ال stripped
    {"الى", "الي"},         // ال would leave one character
    {"التي", "تي"},
    {"والد", "والد"},
    {"الله", "له"},
    {"لله", "لله"},
    {"ال", "ال"},
    {"بال", "بال"},
    {"والالتزام", "التزام"},  // one prefix only
    {"فالمال", "مال"},
    {"واللغة", "لغه"},
    {"٢٠٢٤", "2024"},
    {"۲۰۲۴", "2024"},
    {"۱۲", "12"},
    {"قرأ الطالبُ الدرسَ في ٣ ساعات", "قرا طالب درس في 3 ساعات"},
    {"كتا\u200Cب", "كتا ب"},             // ZWNJ splits a word
    {"كت\u200Eا\u200Fب\uFEFF", "كتاب"},  // LRM, RLM and BOM vanish
    {"و كتاب، سؤال؟", "و كتاب سوال"},
    {"كَتَبَ", "كتب"},
};

const NormCase kOtherCases[] = {
    {"The Library's e-mail (2024)", "the library s e mail 2024"},
    {"Ｆｕｌｌ", "full"},
    {"2024", "2024"},
    {"\u0130stanbul", "i stanbul"},  // İ lowers to i + U+0307, which is no letter
    {"ΟΔΟΣ", "οδοσ"},                // a final capital sigma still gives σ
    {"Books", "books"},
    {"snake_case and-dash", "snake case and dash"},
    {"", ""},
    {"  ... !? ", ""},
};

TEST(NormalizeTest, TableOfTokens) {
  const auto check = [](const NormCase& c) {
    EXPECT_EQ(content_norm(c.input), c.tokens) << c.input;
    std::string joined;
    for (const auto& t : normalize_for_search(c.input)) joined += (joined.empty() ? "" : " ") + t;
    EXPECT_EQ(joined, c.tokens) << c.input;
  };
  for (const auto& c : kArabicCases) check(c);
  for (const auto& c : kOtherCases) check(c);
}

TEST(NormalizeTest, SingleCharacterTokensRemain) {
  EXPECT_EQ(normalize_for_search("و s"), (std::vector<std::string>{"و", "s"}));
}

TEST(NfkcCleanTest, ComposesAndRemovesOnlyInvisibleFormats) {
  EXPECT_EQ(nfkc_clean("e\u0301"), "\u00E9");
  EXPECT_EQ(nfkc_clean("\uFEFFa\u200Eb\u200Fc"), "abc");
  EXPECT_EQ(nfkc_clean("a\u200Cb\u200Dc"), "a\u200Cb\u200Dc");
  EXPECT_EQ(nfkc_clean("Ｆ①"), "F1");
  EXPECT_EQ(nfkc_clean(""), "");
}

}  // namespace
}  // namespace zedevared_uzo::rag
