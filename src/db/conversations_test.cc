/*
 * Checks the conversation store against a real database file, covering stored forms, JSON output,
 * ordering, repair of cut text and error cases. Most tests write through the store's own functions
 * and read the result back. Raw SQL through the fixture sets up states that those functions would
 * not produce, such as fixed times, broken citation text or a column of the wrong type. The JSON
 * tests compare whole strings, so key order and spacing are part of what they fix.
 */
#include "db/conversations.h"

#include <gtest/gtest.h>

#include <limits>

#include "db/database.h"
#include "support/test_profile.h"

namespace zedevared_uzo::db {
namespace {

using zedevared_uzo::testing::TempDir;

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and database and shares no rows with the others.
class ConversationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_plaintext_database(dir_ / "store.db");
    ASSERT_TRUE(c);
    db_ = std::move(*c);
  }

  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns a string.
  std::string new_conversation() {
    auto conv = create_conversation(db_, kDefaultAssistantId);
    EXPECT_TRUE(conv);
    return conv->id;
  }

  // Runs one statement with text parameters.
  void exec(std::string_view sql, std::initializer_list<std::string_view> params = {}) {
    // A failed ASSERT in this helper leaves only the helper; the test that called it goes on to
    // its next line, already marked as failed.
    auto stmt = db_.prepare(sql);
    ASSERT_TRUE(stmt) << to_string(stmt.error());
    int i = 1;
    // The first parameter in the list becomes ?1, the second ?2. SQL that repeats ?1 needs its
    // value just once.
    for (std::string_view p : params) ASSERT_TRUE(stmt->bind_text(i++, p));
    ASSERT_TRUE(stmt->run()) << sql;
  }

  // Reads the raw column, past the lenient parser, so a test can tell NULL from text that merely
  // parses to an empty list.
  std::optional<std::string> citations_column(const std::string& message_id) {
    auto stmt = db_.prepare("SELECT citations FROM messages WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, message_id) && *stmt->step());
    // The type has to be tested first: column_bytes gives an empty view for NULL as well as for an
    // empty text.
    if (stmt->column_type(0) == 5 /* NULL */) return std::nullopt;
    return std::string(stmt->column_bytes(0));
  }

  // Declared before the connection because members are destroyed in reverse order: the database
  // closes first, then its directory goes.
  TempDir dir_;
  Connection db_;
};

TEST_F(ConversationStoreTest, CitationsColumnForm) {
  const std::string conv = new_conversation();
  // The values follow the field order of NewMessage: conversation, role, content, reasoning,
  // citations, rate, web query. The marks are left out and keep their defaults, both false.
  auto plain = insert_message(db_, {conv, "user", "سؤال", {}, {}, {}, {}});
  ASSERT_TRUE(plain) << to_string(plain.error());
  EXPECT_EQ(citations_column(plain->id), std::nullopt);
  EXPECT_TRUE(plain->citations.empty());

  // One citation has a page but no url, the other a url but no page. Together they show that an
  // absent page is written as null while an absent url is not written at all.
  std::vector<Citation> cited = {
      {1, "d1", "تقرير.pdf", 3, "مقتطف", std::nullopt},
      {2, "", "Web page", std::nullopt, "snippet", "https://example.org/a"},
  };
  auto answer = insert_message(db_, {conv, "assistant", "جواب", "why", cited, 12.5, "بحث"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(citations_column(answer->id),
            R"([{"index":1,"documentId":"d1","documentName":"تقرير.pdf","page":3,"snippet":"مقتطف"},)"
            R"({"index":2,"documentId":"","documentName":"Web page","page":null,"snippet":"snippet",)"
            R"("url":"https://example.org/a"}])");
  ASSERT_EQ(answer->citations.size(), 2u);
  EXPECT_EQ(answer->citations[0].page, 3u);
  EXPECT_EQ(answer->citations[0].url, std::nullopt);
  EXPECT_EQ(answer->citations[1].page, std::nullopt);
  EXPECT_EQ(answer->citations[1].url, "https://example.org/a");
  EXPECT_FALSE(answer->marks.cut || answer->marks.web_failed);

  // The marks of a reply are stored with it and read back, each on its own.
  for (const ReplyMarks marks : {ReplyMarks{true, false}, ReplyMarks{false, true}}) {
    auto marked = insert_message(db_, {conv, "assistant", "Part", std::nullopt, {}, std::nullopt, "q", marks});
    ASSERT_TRUE(marked);
    auto listed = list_messages(db_, conv);
    ASSERT_TRUE(listed);
    // The last entry is the new message even when several were stored in the same millisecond,
    // since equal times fall back to insert order.
    EXPECT_EQ(listed->back().id, marked->id);
    EXPECT_EQ(listed->back().marks.cut, marks.cut);
    EXPECT_EQ(listed->back().marks.web_failed, marks.web_failed);
  }
}

TEST_F(ConversationStoreTest, MessageJsonForm) {
  // No database is involved here. The last value, 42, is created_at; the marks keep their
  // defaults, so neither "cut" nor "webFailed" may appear.
  ChatMessage m{"m1", "c1", "assistant", "نص", std::nullopt, {}, std::nullopt, std::nullopt, 42};
  EXPECT_EQ(dump_compact(serialize_chat_message(m)),
            R"({"id":"m1","conversationId":"c1","role":"assistant","content":"نص","reasoning":null,)"
            R"("citations":[],"tokensPerSec":null,"createdAt":42})");
  m.reasoning = "r";
  m.web_query = "q";
  m.tokens_per_sec = 7.25;
  EXPECT_EQ(dump_compact(serialize_chat_message(m)),
            R"({"id":"m1","conversationId":"c1","role":"assistant","content":"نص","reasoning":"r",)"
            R"("citations":[],"tokensPerSec":7.25,"webQuery":"q","createdAt":42})");
  // Both marks appear between the web query and the creation time, and as true; a mark that is not
  // set leaves no key.
  m.marks = {true, true};
  EXPECT_EQ(dump_compact(serialize_chat_message(m)),
            R"({"id":"m1","conversationId":"c1","role":"assistant","content":"نص","reasoning":"r",)"
            R"("citations":[],"tokensPerSec":7.25,"webQuery":"q","cut":true,"webFailed":true,"createdAt":42})");
  for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    m.tokens_per_sec = bad;
    EXPECT_TRUE(serialize_chat_message(m)["tokensPerSec"].is_null());
  }
}

TEST_F(ConversationStoreTest, CitationsColumnReadsLeniently) {
  // The well-formed object that several cases below wrap. Alone it counts as 0, because the column
  // must hold an array.
  const std::string good = R"({"index":1,"documentId":"d","documentName":"n","page":2,"snippet":"s"})";
  struct Case {
    std::string text;
    size_t count;
  } cases[] = {
      {"[]", 0},
      {"[" + good + "]", 1},
      {R"([{"score":0.9,"snippet":"s","index":1,"documentName":"n","documentId":"d","page":null,"url":null}])", 1},
      {R"([{"index":1,"documentId":"d","documentName":"n","page":2}])", 0},  // no snippet
      {"not json", 0},
      {"[" + good + "] x", 0},
      {R"([{"index":1,"index":2,"documentId":"d","documentName":"n","snippet":"s"}])", 0},
      {R"([{"index":-1,"documentId":"d","documentName":"n","snippet":"s"}])", 0},
      {R"([{"index":1,"documentId":"d","documentName":"n","page":1.5,"snippet":"s"}])", 0},
      {R"([{"index":1,"documentId":7,"documentName":"n","snippet":"s"}])", 0},
      {"[" + good + ",5]", 0},
      {good, 0},
  };
  // The third case shows what is tolerated: another member order, an unknown member, and null for
  // page and url. The later cases each break one rule, and a single bad item takes the good one
  // beside it down too, hence 0 and not 1.
  for (const auto& c : cases) EXPECT_EQ(citations_from_column(c.text).size(), c.count) << c.text;
  EXPECT_TRUE(citations_from_column(std::nullopt).empty());

  // A message whose column cannot be read still lists, without citations.
  const std::string conv = new_conversation();
  // Written with raw SQL because insert_message serialises its citations and so would not store a
  // fragment like this.
  exec(
      "INSERT INTO messages (id, conversation_id, role, content, citations, created_at) VALUES (?1, ?2, 'user', "
      "'x', '[{', 1)",
      {"m1", conv});
  auto listed = list_messages(db_, conv);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].citations.empty());
}

TEST_F(ConversationStoreTest, OrderOfMessagesAndConversations) {
  const std::string older = new_conversation();
  const std::string newer = new_conversation();
  // The times are set by hand since two conversations created one after the other can get the same
  // millisecond, which would leave their order open.
  exec("UPDATE conversations SET created_at = 1000, updated_at = 1000 WHERE id = ?1", {older});
  exec("UPDATE conversations SET created_at = 2000, updated_at = 2000 WHERE id = ?1", {newer});
  auto listed = list_conversations(db_);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].id, newer);

  // Equal times list in insert order, whatever the ids.
  for (const char* id : {"zz", "aa", "mm"}) {
    // The three ids are neither ascending nor descending, so a sort by id in either direction
    // would fail. ?1 serves as both id and content, which lets the contents below reveal the
    // order.
    exec("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES (?1, ?2, 'user', ?1, 5)",
         {id, older});
  }
  auto stored = insert_message(db_, {older, "user", "later", {}, {}, {}, {}});
  ASSERT_TRUE(stored);
  auto messages = list_messages(db_, older);
  ASSERT_TRUE(messages);
  std::vector<std::string> contents;
  for (const auto& m : *messages) contents.push_back(m.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"zz", "aa", "mm", "later"}));

  auto conv = get_conversation(db_, older);
  ASSERT_TRUE(conv && *conv);
  // At least, not greater: the message's time and the conversation's time are two clock readings
  // that may fall in the same millisecond.
  EXPECT_GE((*conv)->updated_at, stored->created_at);
  EXPECT_EQ((*conv)->created_at, 1000);
  listed = list_conversations(db_);
  // The stored message moved this conversation from 1000 to the present, past the 2000 of the
  // other one, so the order is now reversed.
  EXPECT_EQ((*listed)[0].id, older);
}

TEST_F(ConversationStoreTest, TextCutInsideACharacterStaysReadable) {
  const std::string conv = new_conversation();
  // "مر" with its last byte missing, as a stream cut mid-character leaves it.
  ASSERT_TRUE(insert_message(db_, {conv, "assistant", "\xd9\x85\xd8", "ok", {}, {}, "\xff"}));
  auto listed = list_messages(db_, conv);
  ASSERT_TRUE(listed) << to_string(listed.error());
  // The bytes d9 85 are a whole character and stay. The lone d8 opens a two-byte character whose
  // second byte is missing, and becomes ef bf bd, the UTF-8 form of U+FFFD.
  EXPECT_EQ((*listed)[0].content, "\xd9\x85\xef\xbf\xbd");
  // The byte ff occurs nowhere in valid UTF-8. This also covers the optional texts, which take
  // their own path to the repair.
  EXPECT_EQ((*listed)[0].web_query, "\xef\xbf\xbd");
}

TEST_F(ConversationStoreTest, InsertIntoUnknownConversationStoresNothing) {
  // The foreign key refuses the row at the insert itself, so the count below is 0 with no
  // transaction around the call.
  auto stored = insert_message(db_, {"no-such-conversation", "user", "x", {}, {}, {}, {}});
  ASSERT_FALSE(stored);
  EXPECT_EQ(error_kind_name(stored.error()), "db");
  EXPECT_EQ(*db_.query_int64("SELECT count(*) FROM messages"), 0);
}

TEST_F(ConversationStoreTest, UpdatesTouchOnlyTheGivenColumns) {
  const std::string id = new_conversation();
  // The first star opens the Result, the second the optional inside it.
  const Conversation before = **get_conversation(db_, id);
  ASSERT_TRUE(update_conversation_field(db_, id, "عنوان", std::nullopt, OptionalTextChange(std::in_place, "m@Q4")));
  // std::in_place makes an outer optional that holds an empty inner one, meaning "write NULL". A
  // plain std::nullopt would mean "leave the column", and the model from the line above would
  // remain.
  ASSERT_TRUE(update_conversation_field(db_, id, std::nullopt, std::nullopt, OptionalTextChange(std::in_place)));
  const Conversation after = **get_conversation(db_, id);
  EXPECT_EQ(after.title, "عنوان");
  EXPECT_EQ(after.assistant_id, "sorvi");
  EXPECT_EQ(after.model_id, std::nullopt);
  EXPECT_EQ(after.updated_at, before.updated_at);

  // No row matches, so each update succeeds without effect; the lookup that follows proves that no
  // row was created either.
  EXPECT_TRUE(update_conversation_field(db_, "missing", "t", std::nullopt, std::nullopt));
  auto missing = get_conversation(db_, "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(ConversationStoreTest, RowMappingByStorageClass) {
  const std::string conv = new_conversation();
  // A flag is true for a nonzero integer, not just for the 1 that the store writes.
  exec("UPDATE conversations SET web_search = 7 WHERE id = ?1", {conv});
  EXPECT_TRUE((**get_conversation(db_, conv)).web_search);

  exec(
      "INSERT INTO messages (id, conversation_id, role, content, tokens_per_sec, created_at) VALUES ('m1', ?1, "
      "'assistant', 'x', 12, 1)",
      {conv});
  auto listed = list_messages(db_, conv);
  ASSERT_TRUE(listed);
  // The rate was given as the integer 12 and must still arrive as a real number.
  EXPECT_EQ((*listed)[0].tokens_per_sec, 12.0);

  // SQLite keeps this text even in a numeric column, as it does not look like a number. Unlike
  // broken citation text, it fails the row, and with it the whole list.
  exec("UPDATE messages SET tokens_per_sec = 'fast' WHERE id = 'm1'");
  listed = list_messages(db_, conv);
  ASSERT_FALSE(listed);
  EXPECT_EQ(error_kind_name(listed.error()), "db");
}

}  // namespace
}  // namespace zedevared_uzo::db
