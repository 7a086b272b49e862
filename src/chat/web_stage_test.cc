// The web stage's text helpers: which questions are about the chat, the
// earlier questions given to the planner, the retry's keyword test and the
// planner prompts.
#include "chat/web_stage.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::chat {
namespace {

db::ChatMessage message(const std::string& role, const std::string& content) {
  db::ChatMessage m;
  m.role = role;
  m.content = content;
  return m;
}

TEST(WebStageText, QuestionsAboutTheChat) {
  struct Case {
    const char* question;
    bool about_the_chat;
  };
  const Case cases[] = {
      {"لخص المحادثة", true},  // "المحادثه" and "لخص" once normalised
      {"what did we decide about the budget?", true},
      {"What did WE decide?", true},
      {"اشرح ردك السابق", true},
      {"summary of the report", false},
      {"Summarize this chat", true},
      {"give me a recap of the conversation", true},
      {"summary of chatgpt news", false},  // "chat" only inside a word
      {"conversation starters for a party", false},
      {"ما هي عاصمة فرنسا", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_about_the_chat(c.question), c.about_the_chat) << c.question;
}

TEST(WebStageText, RecentQuestionsForThePlanner) {
  EXPECT_EQ(recent_questions({}), "");
  EXPECT_EQ(recent_questions({message("user", "only the question")}), "");
  // The message being answered is left out; three user messages at most,
  // oldest first; an empty one counts but is not written.
  const std::vector<db::ChatMessage> history = {
      message("user", "first"),  message("assistant", "a"), message("user", "  second  "),
      message("assistant", "b"), message("user", "   "),    message("assistant", "c"),
      message("user", "fourth"), message("assistant", "d"), message("user", "the question"),
  };
  EXPECT_EQ(recent_questions(history), "second\nfourth");
  const std::string long_question(250, 'q');
  EXPECT_EQ(recent_questions({message("user", long_question), message("user", "now")}), std::string(200, 'q') + "…");
  // The last message is left out whatever its role.
  EXPECT_EQ(recent_questions({message("user", "asked"), message("assistant", "answered")}), "asked");
}

TEST(WebStageText, KeywordsDecideTheRetry) {
  const std::vector<web_search::SearchResult> arabic_results = {
      {"أسعار الذهب اليوم", "https://gold.example/", "سعر الذهب", "سعر الذهب"}};
  EXPECT_EQ(search_keywords("", "ما هو سعر الذهب اليوم؟"), (std::vector<std::string>{"سعر", "الذهب", "اليوم"}));
  EXPECT_TRUE(results_mention(arabic_results, search_keywords("", "ما هو سعر الذهب اليوم؟")));
  // A Latin-letter word of the questions is enough, even when the Arabic
  // words do not occur.
  const std::vector<web_search::SearchResult> product = {{"RizuzAvov 2.0 released", "https://news.example/r", "", ""}};
  const auto latin = search_keywords("ما هو RizuzAvov", "ما الجديد في الإصدار الأخير");
  EXPECT_EQ(latin, (std::vector<std::string>{"rizuzavov"}));
  EXPECT_TRUE(results_mention(product, latin));
  EXPECT_FALSE(results_mention(arabic_results, latin));
  // Addresses count as result text.
  EXPECT_TRUE(results_mention({{"t", "https://rizuzavov.example/", "", ""}}, latin));
  // Short words and stopwords are no keywords.
  EXPECT_TRUE(search_keywords("", "is it ok?").empty());
}

TEST(WebStageText, PlannerPrompts) {
  const std::string first = planner_prompt("one\ntwo", "three");
  EXPECT_TRUE(first.starts_with("إذا كان السؤال عن هذه المحادثة"));
  EXPECT_TRUE(first.ends_with("\n\nأسئلة المستخدم السابقة:\none\ntwo\n\nالسؤال الأخير:\nthree"));
  EXPECT_EQ(first.size(), 1060u + 7 + 29 + 5);

  const std::string empty = empty_results_prompt("old query", "one", "two");
  EXPECT_EQ(empty.size(), 323u + 9 + 30 + 3 + 16 + 3) << empty;
  EXPECT_TRUE(empty.ends_with("الاستعلام السابق: old query\nأسئلة المستخدم:\none\n\nالسؤال:\ntwo"));

  std::vector<web_search::SearchResult> results;
  for (int i = 1; i <= 6; ++i) results.push_back({"T" + std::to_string(i), "u", "s", "s"});
  const std::string off = off_topic_prompt("q", results, "r", "x");
  EXPECT_EQ(off.size(), 423u + 1 + 17 + 5 * 4 + 4 + 30 + 1 + 16 + 1) << off;
  EXPECT_NE(off.find("\nالنتائج:\n- T1\n- T2\n- T3\n- T4\n- T5\nأسئلة المستخدم:\nr"), std::string::npos);
  EXPECT_EQ(off.find("T6"), std::string::npos);
}

}  // namespace
}  // namespace zedevared_uzo::chat
