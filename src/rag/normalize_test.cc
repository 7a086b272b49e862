/*
 * Checks the search normalisation against tables of inputs and expected tokens, and the NFKC
 * cleaning by itself. Each table row goes through both content_norm and normalize_for_search, so
 * the joined text and the token list cannot drift apart unnoticed.
 */
#include "rag/normalize.h"

#include <gtest/gtest.h>

#include "rag/normalize_cases.h"

namespace zedevared_uzo::rag {
namespace {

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
    // The space goes in only once something is joined, so a text without tokens gives an empty
    // string.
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
  // The zero-width joiner and non-joiner survive cleaning; the split at a non-joiner happens
  // later, among the tokens.
  EXPECT_EQ(nfkc_clean("a\u200Cb\u200Dc"), "a\u200Cb\u200Dc");
  EXPECT_EQ(nfkc_clean("Ｆ①"), "F1");
  EXPECT_EQ(nfkc_clean(""), "");
}

}  // namespace
}  // namespace zedevared_uzo::rag
