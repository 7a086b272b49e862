/*
 * Checks the dialog parsers, the message answers, the filter patterns and the scripted answer
 * queue without opening a window. The queue test works in a temporary folder and depends on order:
 * each call takes the next line of the file, so moving one call changes what the later ones get.
 */
#include "shell/dialogs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_profile.h"

namespace zedevared_uzo::shell {
namespace {

using testing::TempDir;

TEST(DialogsTest, PatternsMatchAnyLetterCase) {
  EXPECT_EQ(case_insensitive_pattern("gguf"), "*.[gG][gG][uU][fF]");
  EXPECT_EQ(case_insensitive_pattern("mp3"), "*.[mM][pP]3");
  // The star inside the extension turns into "?", which matches one character of any kind.
  EXPECT_EQ(case_insensitive_pattern("a*b"), "*.[aA]?[bB]");
}

TEST(DialogsTest, RequestsAreReadWithTheFieldReader) {
  auto open = parse_open_dialog(Json::parse(R"({"multiple":true,"filters":[{"name":"GGUF","extensions":["gguf"]}]})"));
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->multiple);
  ASSERT_EQ(open->filters.size(), 1u);
  EXPECT_EQ(open->filters[0].extensions, std::vector<std::string>{"gguf"});

  auto save = parse_save_dialog(Json::parse(R"({"defaultPath":"sorvi-backup.sbak"})"));
  ASSERT_TRUE(save);
  EXPECT_EQ(save->default_path, "sorvi-backup.sbak");

  // An empty object fails because the message text has no default. The wording is compared since
  // run_dialog() sends it to the page.
  auto missing = parse_message_dialog(Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "json: missing field `message`");
  // A string is not taken for a flag, and below an object is not taken for the filter list.
  EXPECT_FALSE(parse_open_dialog(Json::parse(R"({"multiple":"yes"})")));
  EXPECT_FALSE(parse_open_dialog(Json::parse(R"({"filters":{}})")));
}

TEST(DialogsTest, MessageAnswers) {
  MessageDialogRequest r;
  r.buttons = "YesNo";
  EXPECT_EQ(message_answer(r, true), "Yes");
  EXPECT_EQ(message_answer(r, false), "No");
  r.buttons = "OkCancel";
  EXPECT_EQ(message_answer(r, false), "Cancel");
  r.buttons = "Ok";
  // With a single button even a negative answer reads "Ok".
  EXPECT_EQ(message_answer(r, false), "Ok");
}

TEST(DialogsTest, ScriptedAnswersAreConsumedInOrder) {
  TempDir dir;
  const auto queue = dir / "answers.jsonl";
  testing::write_text(queue, "\"/tmp/a.gguf\"\n[\"/x\",\"/y\"]\nnull\n\"Yes\"\n");
  ScriptedDialogs dialogs(queue);
  EXPECT_EQ(dialogs.next("open", Json{{"multiple", false}}), Json("/tmp/a.gguf"));
  EXPECT_EQ(dialogs.next("open", Json::object()), Json::parse(R"(["/x","/y"])"));
  EXPECT_EQ(dialogs.next("save", Json::object()), std::nullopt);  // null: dismissed
  EXPECT_EQ(dialogs.next("message", Json::object()), Json("Yes"));
  EXPECT_EQ(dialogs.next("message", Json::object()), std::nullopt);  // the queue is empty
  const std::string asked = testing::read_text(dir / "answers.jsonl.asked");
  EXPECT_TRUE(asked.starts_with("{\"op\":\"open\",\"args\":{\"multiple\":false}}\n")) << asked;
  // One line per question, five in all: the dismissed and the unanswered ones are logged too.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 5);

  ScriptedDialogs missing(dir / "none.jsonl");
  EXPECT_EQ(missing.next("open", Json::object()), std::nullopt);
}

}  // namespace
}  // namespace zedevared_uzo::shell
