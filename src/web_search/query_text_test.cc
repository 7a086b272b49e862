#include "web_search/query_text.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::web_search {
namespace {

TEST(QueryText, CollapseAndNormalise) {
  EXPECT_EQ(collapse_whitespace("  a\t\tb\u00a0c\n"), "a b c");
  EXPECT_EQ(collapse_whitespace("   "), "");
  EXPECT_EQ(normalize_query_text("Hello,   WORLD!!"), "hello world");
  EXPECT_EQ(normalize_query_text("ما هو سعر الذهب؟"), "ما هو سعر الذهب");
  EXPECT_EQ(normalize_query_text("أإآٱ"), "اااا");
  EXPECT_EQ(normalize_query_text("مكتبة"), "مكتبه");
  EXPECT_EQ(normalize_query_text("؟!"), "");
  EXPECT_TRUE(same_query("Gold price?", "gold   price"));
  EXPECT_TRUE(same_query("الأخير", "الاخير"));
  EXPECT_FALSE(same_query("gold", "silver"));
}

TEST(QueryText, Keywords) {
  const std::pair<const char*, bool> cases[] = {{"ab", false},     {"the", false},   {"version", false},
                                                {"gold", true},    {"الذهب", true},  {"مقارنه", false},
                                                {"الاخيره", true}, {"latest", false}};
  for (const auto& [word, expected] : cases) EXPECT_EQ(is_search_keyword(word), expected) << word;
}

TEST(QueryText, PlannerAnswers) {
  for (const char* yes : {"لا", "«لا»", "No.", "SKIP", "\n\"skip\"\nbecause it is about the chat", "تخطى"}) {
    EXPECT_TRUE(reply_means_skip(yes)) << yes;
  }
  for (const char* no : {"no thanks", "", "Query: gold price\nskip"}) EXPECT_FALSE(reply_means_skip(no)) << no;
  const std::string question(500, 'q');
  const std::pair<std::string, std::string> cases[] = {
      {"<think>plan</think>\n\n\"Query: سعر الذهب اليوم\"", "سعر الذهب اليوم"},
      {"<think>never closed\nQuery: gold", question.substr(0, 400)},
      {"ab", question.substr(0, 400)},
      {std::string(161, 'x'), question.substr(0, 400)},
      {"abc", "abc"},
      {std::string(160, 'x'), std::string(160, 'x')},
      {"QUERY: x y z", "QUERY: x y z"},
      {"Search: query: gold", "query: gold"},
      {"«Query: gold price»", "gold price"},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(extract_search_query(answer, question), expected) << answer;
  EXPECT_EQ(extract_search_query("", "  a   b "), "a b");
}

}  // namespace
}  // namespace zedevared_uzo::web_search
