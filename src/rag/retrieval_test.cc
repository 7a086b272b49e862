#include "rag/retrieval.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::rag {
namespace {

TEST(KeywordExpression, NormalisedTokensWithoutStopWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"ما هي شروط التسجيل في الجامعة؟", "\"شروط\"* OR \"تسجيل\"* OR \"جامعه\"*"},
      {"ما هو", ""},
      {"what is a", ""},
      {"التي", ""},  // normalises to the stop word تي
      {"price price x", "\"price\"* OR \"price\"*"},
      {"\"quoted\" word", "\"quoted\"* OR \"word\"*"},
      {"", ""},
  };
  for (const auto& [question, expression] : cases) EXPECT_EQ(keyword_expression(question), expression) << question;
  EXPECT_EQ(SEARCH_STOPWORDS.size(), 58u);
}

TEST(FuseRankings, ReciprocalRankWithTiesToTheSmallerId) {
  EXPECT_EQ(fuse_rankings({11, 7, 3}, {7, 20, 11}, 3), (std::vector<int64_t>{7, 11, 20}));
  EXPECT_EQ(fuse_rankings({11, 7, 3}, {7, 20, 11}, 10), (std::vector<int64_t>{7, 11, 20, 3}));
  // Each first of its own list: a tie, the smaller id first.
  EXPECT_EQ(fuse_rankings({9, 4}, {5, 8}, 4), (std::vector<int64_t>{5, 9, 4, 8}));
  // Found by both searches beats found by one (two terms against one).
  EXPECT_EQ(fuse_rankings({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 42}, {42}, 1),
            (std::vector<int64_t>{42}));
  EXPECT_TRUE(fuse_rankings({}, {}, 4).empty());
}

}  // namespace
}  // namespace zedevared_uzo::rag
