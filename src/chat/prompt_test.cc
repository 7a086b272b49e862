#include "chat/prompt.h"

#include <gtest/gtest.h>

#include <regex>

#include "chat/history.h"
#include "core/text.h"

namespace zedevared_uzo::chat {
namespace {

db::ChatMessage msg(const std::string& role, const std::string& content) {
  db::ChatMessage m;
  m.role = role;
  m.content = content;
  return m;
}

TEST(ChatTextTest, CharactersNotBytes) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("a"), 1u);
  EXPECT_EQ(estimate_tokens("abc"), 2u);
  EXPECT_EQ(estimate_tokens("كتاب"), 2u);  // 8 bytes, 4 characters

  EXPECT_EQ(take_chars("مرحبا بكم", 3), "مرح");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  const std::string t48(48, 't');
  EXPECT_EQ(truncate_chars(t48, 48), t48);
  EXPECT_EQ(truncate_chars(t48 + "u", 48), t48 + "…");

  EXPECT_EQ(title_from_message("First line\r\nsecond"), "First line");
  EXPECT_EQ(title_from_message("  padded  "), "padded");
  EXPECT_EQ(title_from_message(std::string(60, 'x')), std::string(48, 'x') + "…");

  EXPECT_TRUE(is_chat_role(msg("user", "")));
  for (const char* role : {"system", "User", ""}) EXPECT_FALSE(is_chat_role(msg(role, ""))) << role;
  EXPECT_EQ(assistant_id_or_default(std::nullopt), "sorvi");
  EXPECT_EQ(assistant_id_or_default(std::string()), "");

  EXPECT_TRUE(std::regex_match(today_date(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
}

// The roles and contents of a prompt, one "role:content" per message.
std::vector<std::string> flat(const AssembledPrompt& p) {
  std::vector<std::string> out;
  for (const auto& m : p.messages) out.push_back(m.role + ":" + (m.role == "system" ? "<system>" : m.content));
  return out;
}

TEST(PromptAssemblyTest, HistoryAndBudget) {
  const std::vector<db::ChatMessage> two_pairs = {msg("user", "q1"), msg("assistant", "a1"), msg("user", "q2"),
                                                  msg("assistant", "a2"), msg("user", "Q")};
  struct Case {
    const char* name;
    std::vector<db::ChatMessage> history;
    uint32_t context;
    std::string key = "m@Q4";
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"everything fits",
       two_pairs,
       4096,
       "m@Q4",
       {"system:<system>", "user:q1", "assistant:a1", "user:q2", "assistant:a2", "user:Q"}},
      {"budget 0 keeps exactly the newest pair",
       two_pairs,
       0,
       "m@Q4",
       {"system:<system>", "user:q2", "assistant:a2", "user:Q"}},
      {"a qualified key budgets 32768 tokens",
       two_pairs,
       0,
       "local:m@Q4",
       {"system:<system>", "user:q1", "assistant:a1", "user:q2", "assistant:a2", "user:Q"}},
      {"two user messages at the end: the earlier is unpaired",
       {msg("user", "q1"), msg("assistant", "a1"), msg("user", "lost"), msg("user", "Q")},
       4096,
       "m@Q4",
       {"system:<system>", "user:q1", "assistant:a1", "user:Q"}},
      {"an assistant message last: the question is empty",
       {msg("user", "q1"), msg("assistant", "a1")},
       4096,
       "m@Q4",
       {"system:<system>", "user:q1", "assistant:a1", "user:"}},
      {"other roles are dropped before pairing",
       {msg("system", "s"), msg("user", "q1"), msg("tool", "t"), msg("assistant", "a1"), msg("user", "Q")},
       4096,
       "m@Q4",
       {"system:<system>", "user:q1", "assistant:a1", "user:Q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AssembledPrompt p = assemble_prompt({c.history, "", 64, c.key, c.context});
    EXPECT_EQ(flat(p), c.messages);
    EXPECT_TRUE(p.citations.empty());
  }
}

TEST(PromptAssemblyTest, HistoryCharacterBudgetStopsAtTheFirstPairThatDoesNotFit) {
  // Budget B = context - (tokens(system) + tokens(Q) + max(max_tokens, 64) + 48); H = 2B characters.
  const std::string system(kQuestionRule);
  const uint64_t fixed = estimate_tokens(system) + estimate_tokens("Q") + 64 + 48;
  const std::vector<db::ChatMessage> history = {msg("user", "aaaa"), msg("assistant", "bbbb"),  // 8 characters
                                                msg("user", "cc"),   msg("assistant", "dd"),    // 4 characters
                                                msg("user", "e"),    msg("assistant", "f"),     // 2 characters
                                                msg("user", "Q")};
  struct Case {
    uint64_t budget_tokens;
    size_t pairs;
  };
  for (const Case c : {Case{0, 1}, Case{2, 1}, Case{3, 2}, Case{6, 2}, Case{7, 3}}) {
    SCOPED_TRACE(c.budget_tokens);
    const AssembledPrompt p =
        assemble_prompt({history, "", 10, "m@Q4", static_cast<uint32_t>(fixed + c.budget_tokens)});
    EXPECT_EQ(p.messages.size(), 2 + 2 * c.pairs);
  }
}

TEST(PromptAssemblyTest, SystemText) {
  const std::vector<db::ChatMessage> history = {msg("user", "Q")};
  const std::string rule(kQuestionRule);
  EXPECT_EQ(assemble_prompt({history, "", 64, "m@Q4", 4096}).messages[0].content, rule);
  EXPECT_EQ(assemble_prompt({history, " \n\t ", 64, "m@Q4", 4096}).messages[0].content, rule);
  EXPECT_EQ(assemble_prompt({history, "  Be brief.\n", 64, "m@Q4", 4096}).messages[0].content, "Be brief.\n\n" + rule);
  EXPECT_EQ(rule.size(), 199u);
}

}  // namespace
}  // namespace zedevared_uzo::chat
