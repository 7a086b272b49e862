/*
 * Drives the conversation, message, assistant, tool and document commands by name through the real
 * command table, with JSON text in and the answer out. The fixture owns one harness; its helpers
 * either call commands or reach past them into the same database to plant rows and count what is
 * left. Most checks pair the two routes, for instance a delete command followed by a row count.
 * The last test skips the harness and feeds parsers directly, checking only their refusal texts.
 */
#include "commands/conversation_commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/state.h"
#include "commands/command_table.h"
#include "core/clock.h"
#include "db/conversations.h"
#include "rag/store.h"
#include "support/command_harness.h"

namespace zedevared_uzo::commands {
namespace {

using app::Answered;
using app::CommandHarness;

// GoogleTest builds a new fixture object for each test, so each has its own harness. The tests
// count on its starting contents: no conversations or documents, five preset assistants and an
// empty tool registry.
class ConversationCommandsTest : public ::testing::Test {
 protected:
  // The value of a call that must succeed.
  Json ok(const std::string& name, const std::string& args = "{}") {
    auto r = h_.call(name, args);
    // A failed expectation does not stop the test; the call's text and answer are printed and the
    // value is returned all the same.
    EXPECT_EQ(r.answer.kind, Answered::Kind::kOk) << name << " " << args << " -> " << r.answer.value.dump();
    return r.answer.value;
  }
  // Expects nothing about the outcome, so this is the one to use for calls that should be refused
  // or fail.
  Answered call(const std::string& name, const std::string& args = "{}") { return h_.call(name, args).answer; }
  Answered call_json(const std::string& name, const Json& args) { return h_.call_json(name, args).answer; }

  template <class F>
  auto with_db(F&& f) {
    // The result is whatever f returns, so a closed database and a failed statement both reach the
    // caller as an error.
    return db::with_database(h_.state().db, std::forward<F>(f));
  }

  // Runs one statement with text parameters on the profile's database.
  void exec(std::string_view sql, std::initializer_list<std::string_view> params = {}) {
    // SQL parameters count from 1, so the first entry of params is bound to ?1. Every parameter is
    // bound as text, numbers included.
    auto done = with_db([&](db::Connection& c) -> Status {
      db::Statement stmt = RZ_TRY(c.prepare(sql));
      int i = 1;
      for (std::string_view p : params) RZ_CHECK(stmt.bind_text(i++, p));
      return stmt.run();
    });
    // ASSERT_TRUE returns from the enclosing function without a value, so a helper using it has to
    // return void.
    ASSERT_TRUE(done) << sql << ": " << to_string(done.error());
  }
  int64_t count(std::string_view sql, std::initializer_list<std::string_view> params = {}) {
    auto n = with_db([&](db::Connection& c) -> Result<int64_t> {
      db::Statement stmt = RZ_TRY(c.prepare(sql));
      int i = 1;
      for (std::string_view p : params) RZ_CHECK(stmt.bind_text(i++, p));
      // Reads the first column of the first row only, which is enough for the count(*) queries
      // used here.
      RZ_TRY(stmt.step());
      return stmt.column_int64(0);
    });
    EXPECT_TRUE(n) << sql;
    // -1 can never be a row count, so a query that failed cannot pass for an expected 0.
    return n.value_or(-1);
  }

  db::ChatMessage insert(const db::NewMessage& message) {
    auto stored = with_db([&](db::Connection& c) { return db::insert_message(c, message); });
    EXPECT_TRUE(stored) << to_string(stored.error());
    return *stored;
  }

  // The id converts from JSON to a string implicitly; it would throw if the answer held no string
  // there.
  std::string create(const std::string& args = "{}") { return ok("create_conversation", args)["id"]; }

  // A document with `chunks` chunks (the first `embedded` with a vector),
  // each with its full-text row.
  void add_document(const std::string& id, std::optional<std::string> assistant,
                    std::optional<std::string> conversation, int chunks = 2, int embedded = 0,
                    const std::string& created_at = "1") {
    auto done = with_db([&](db::Connection& c) -> Status {
      // The rows are written directly, with no file behind them. ?1 serves as id, name and end of
      // the path, so document "old" gets the path /docs/old.
      db::Statement doc = RZ_TRY(
          c.prepare("INSERT INTO documents (id, name, path, mime, size_bytes, assistant_id, conversation_id, status, "
                    "created_at) VALUES (?1, ?1, '/docs/' || ?1, 'text/plain', 10, ?2, ?3, 'ready', ?4)"));
      RZ_CHECK(doc.bind_text(1, id));
      // An empty optional is bound as null, meaning the document is not attached to an assistant;
      // the conversation works the same way.
      RZ_CHECK(assistant ? doc.bind_text(2, *assistant) : doc.bind_null(2));
      RZ_CHECK(conversation ? doc.bind_text(3, *conversation) : doc.bind_null(3));
      RZ_CHECK(doc.bind_text(4, created_at));
      RZ_CHECK(doc.run());
      for (int i = 0; i < chunks; ++i) {
        db::Statement chunk = RZ_TRY(c.prepare(
            "INSERT INTO chunks (document_id, ord, content, embedding) VALUES (?1, ?2, 'text of ' || ?1, ?3)"));
        RZ_CHECK(chunk.bind_text(1, id));
        RZ_CHECK(chunk.bind_int64(2, i));
        const unsigned char vector[4] = {0, 0, 128, 63};
        // Chunks numbered below `embedded` get the blob and the others null. With 3 chunks and
        // embedded 1, only chunk 0 counts as embedded.
        RZ_CHECK(i < embedded ? chunk.bind_blob(3, vector) : chunk.bind_null(3));
        RZ_CHECK(chunk.run());
        // This must directly follow the chunk insert on the same connection: last_insert_rowid()
        // is what gives the full-text row the rowid of its chunk. Another insert in between would
        // tie it to the wrong row.
        db::Statement fts = RZ_TRY(
            c.prepare("INSERT INTO chunks_fts (rowid, content_norm) VALUES (last_insert_rowid(), 'text of ' || ?1)"));
        RZ_CHECK(fts.bind_text(1, id));
        RZ_CHECK(fts.run());
      }
      return {};
    });
    ASSERT_TRUE(done) << to_string(done.error());
  }
  // The rows of a deleted document go in the background after the answer.
  int64_t chunk_rows(const std::string& document) {
    // Without this wait the count could run before the background deletion is done and find rows
    // that are about to go.
    rag::wait_for_search_index_merges();
    return count("SELECT count(*) FROM chunks WHERE document_id = ?1", {document});
  }
  int64_t fts_rows(const std::string& document) {
    rag::wait_for_search_index_merges();
    // All chunks of a document carry the same text, so matching that text finds one full-text row
    // per chunk: 2 for a default document.
    return count("SELECT count(*) FROM chunks_fts WHERE content_norm = 'text of ' || ?1", {document});
  }

  // Gives JSON null when no item has the id.
  static Json by_id(const Json& list, const std::string& id) {
    for (const Json& item : list) {
      if (item["id"] == id) return item;
    }
    return nullptr;
  }

  // Keeps the list's order, so comparing the result checks the sorting as well as the members.
  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list) out.push_back(item["id"]);
    return out;
  }

  CommandHarness h_{command_table()};
};

// Takes conversations through creation, each kind of change, clearing, refused changes and changes
// to an id that does not exist.
TEST_F(ConversationCommandsTest, CreateListAndChange) {
  EXPECT_EQ(ok("list_conversations"), Json::array());
  for (const char* args : {"{}", R"({"assistantId":null})"}) {
    const Json conv = ok("create_conversation", args);
    // The pattern is a version 4 UUID in lower case: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(conv["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    std::vector<std::string> keys;
    for (const auto& [key, value] : conv.items()) keys.push_back(key);
    // The vectors are compared in order, so moving a field within the JSON object fails as well as
    // renaming one.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "assistantId", "modelId", "webSearch", "createdAt",
                                              "updatedAt"}));
    EXPECT_EQ(conv["title"], "");
    EXPECT_EQ(conv["assistantId"], "sorvi");
    EXPECT_TRUE(conv["modelId"].is_null());
    EXPECT_EQ(conv["webSearch"], false);
    EXPECT_EQ(conv["createdAt"], conv["updatedAt"]);
  }

  // Newest first; changing a conversation does not move it.
  const std::string first = create(R"({"assistantId":"docs"})");
  // Waits for the millisecond clock to tick. The time is read after the first conversation was
  // made, so once it changes the second one is sure to get a later stamp; within the same
  // millisecond their order would not be settled.
  const int64_t created = now_unix_ms();
  while (now_unix_ms() == created) {
  }
  const std::string second = create();
  EXPECT_EQ(ids(ok("list_conversations"))[0], second);
  // The double space inside the title has to survive while the spaces and the newline at its ends
  // go.
  EXPECT_EQ(ok("rename_conversation", R"({"id":")" + first + R"(","title":"  محادثة  أولى \n"})"), nullptr);
  // No such model is installed, yet the choice is accepted and stored as sent.
  EXPECT_EQ(ok("set_conversation_model", R"({"id":")" + first + R"(","modelId":"not-installed@Q4"})"), nullptr);
  EXPECT_EQ(ok("set_conversation_web_search", R"({"id":")" + first + R"(","enabled":true})"), nullptr);
  EXPECT_EQ(ok("set_conversation_assistant", R"({"id":")" + first + R"(","assistantId":"writer"})"), nullptr);
  Json list = ok("list_conversations");
  EXPECT_EQ(list[0]["id"], second);
  Json changed = by_id(list, first);
  EXPECT_EQ(changed["title"], "محادثة  أولى");
  EXPECT_EQ(changed["modelId"], "not-installed@Q4");
  EXPECT_EQ(changed["webSearch"], true);
  EXPECT_EQ(changed["assistantId"], "writer");

  // U+3000, the ideographic space, counts as white space too, so nothing of this title is left and
  // it is stored empty.
  ok("rename_conversation", R"({"id":")" + first + R"(","title":" \u3000\t"})");
  ok("set_conversation_model", R"({"id":")" + first + R"(","modelId":null})");
  // Leaves out assistantId altogether, which clears the assistant just as the null modelId above
  // clears the model.
  ok("set_conversation_assistant", R"({"id":")" + first + R"("})");
  list = ok("list_conversations");
  EXPECT_EQ(list[0]["id"], second);
  changed = by_id(list, first);
  EXPECT_EQ(changed["title"], "");
  EXPECT_TRUE(changed["modelId"].is_null());
  EXPECT_TRUE(changed["assistantId"].is_null());

  // Unknown assistants are refused by the database and change nothing.
  for (const char* bad : {R"({"assistantId":"nobody"})", R"({"assistantId":""})"}) {
    const Answered r = call("create_conversation", bad);
    EXPECT_EQ(r.kind, Answered::Kind::kError);
    EXPECT_EQ(r.value["code"], "db") << r.value.dump();
  }
  const Answered r = call("set_conversation_assistant", R"({"id":")" + second + R"(","assistantId":"nobody"})");
  EXPECT_EQ(r.value["code"], "db");
  EXPECT_EQ(ok("list_conversations")[0]["assistantId"], "sorvi");
  // Two conversations from the first loop plus `first` and `second`; the two refused creations
  // added none.
  EXPECT_EQ(ok("list_conversations").size(), 4u);

  // An id that names no conversation succeeds and changes nothing.
  for (const char* name : {"rename_conversation", "set_conversation_model", "set_conversation_assistant",
                           "set_conversation_web_search", "delete_conversation"}) {
    // One argument object serves all five commands because keys a parser does not ask for are
    // ignored. The model and assistant calls see no value key at all, which is valid for them.
    EXPECT_EQ(ok(name, R"({"id":"missing","title":"t","enabled":false})"), nullptr) << name;
  }
  // `list` was read before the refused and the missing-id calls, so equality shows that none of
  // them touched a record.
  EXPECT_EQ(ok("list_conversations"), list);
}

// Checks that a limit cuts the list from its newest end and does not alter the records themselves.
TEST_F(ConversationCommandsTest, LimitListsOnlyTheNewest) {
  std::vector<std::string> newest_first;
  for (int i = 0; i < 4; ++i) {
    const std::string id = create();
    // Sets the times to 1000, 999, 998 and 997, so the conversation created first is the newest.
    // The order then rests on updated_at and not on the clock or on the order of creation.
    exec("UPDATE conversations SET updated_at = ?2 WHERE id = ?1", {id, std::to_string(1000 - i)});
    newest_first.push_back(id);
  }
  // Takes the leading n ids; n must not exceed the four that exist.
  const auto first = [&](size_t n) { return std::vector<std::string>(newest_first.begin(), newest_first.begin() + n); };
  // The edges are 0, which lists nothing rather than everything, 4, which equals the number
  // stored, and 50, which exceeds it and still gives four.
  const struct {
    const char* args;
    std::vector<std::string> listed;
  } cases[] = {
      {"{}", newest_first},
      {R"({"limit":null})", newest_first},
      {R"({"limit":2})", first(2)},
      {R"({"limit":4})", newest_first},
      {R"({"limit":50})", newest_first},
      {R"({"limit":0})", {}},
  };
  for (const auto& c : cases) {
    const Json list = ok("list_conversations", c.args);
    EXPECT_EQ(ids(list), c.listed) << c.args;
    // The newest few are the same records the whole list holds.
    for (const Json& item : list) EXPECT_EQ(item, by_id(ok("list_conversations"), item["id"])) << c.args;
  }
}

// Compares whole refusal texts, so any change of wording in the argument reader or the record
// decoders shows up here.
TEST_F(ConversationCommandsTest, ArgumentRefusals) {
  // A missing key and a null are told apart for a required string: the first reports the key, the
  // second the type. For the limit, -1 and 4294967296 are integers out of range and give "invalid
  // value", while the string "20" gives "invalid type".
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  } cases[] = {
      {"get_messages", "{}",
       "invalid args `conversationId` for command `get_messages`: command get_messages missing required key "
       "conversationId"},
      {"get_messages", R"({"conversationId":null})",
       "invalid args `conversationId` for command `get_messages`: invalid type: null, expected a string"},
      {"rename_conversation", R"({"id":"x"})",
       "invalid args `title` for command `rename_conversation`: command rename_conversation missing required key "
       "title"},
      {"set_conversation_web_search", R"({"id":"x","enabled":"yes"})",
       "invalid args `enabled` for command `set_conversation_web_search`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"create_conversation", R"({"assistantId":5})",
       "invalid args `assistantId` for command `create_conversation`: invalid type: integer `5`, expected a string"},
      {"save_assistant", R"({"assistant":{"name":"n","temperature":0.5,"topP":0.9}})",
       "invalid args `assistant` for command `save_assistant`: missing field `maxTokens`"},
      {"save_assistant", R"({"assistant":"x"})",
       "invalid args `assistant` for command `save_assistant`: invalid type: string \"x\", expected struct Assistant"},
      {"list_documents", R"({"scope":{"kind":"All"}})",
       "invalid args `scope` for command `list_documents`: unknown variant `All`, expected one of `all`, `assistant`, "
       "`conversation`"},
      {"list_documents", R"({"scope":{"kind":"assistant"}})",
       "invalid args `scope` for command `list_documents`: missing field `id`"},
      {"list_documents", "{}",
       "invalid args `scope` for command `list_documents`: command list_documents missing required key scope"},
      {"list_conversations", R"({"limit":-1})",
       "invalid args `limit` for command `list_conversations`: invalid value: integer `-1`, expected u32"},
      {"list_conversations", R"({"limit":"20"})",
       "invalid args `limit` for command `list_conversations`: invalid type: string \"20\", expected u32"},
      {"list_conversations", R"({"limit":4294967296})",
       "invalid args `limit` for command `list_conversations`: invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    const Answered r = call(c.name, c.args);
    // kRefused means the arguments were turned down, with a plain text as the value. Errors from a
    // handler are kError and carry an object with a code.
    EXPECT_EQ(r.kind, Answered::Kind::kRefused) << c.name << c.args;
    EXPECT_EQ(r.value, c.text) << c.name << c.args;
  }
  // Still the five presets, so neither refused save_assistant call stored a row.
  EXPECT_EQ(count("SELECT count(*) FROM assistants"), 5);
}

// Stores messages through the db layer and reads them back through the command, covering text
// fidelity, citations, list order and deletion.
TEST_F(ConversationCommandsTest, MessagesRoundTrip) {
  const std::string conv = create();
  const std::string other = create();
  const int64_t created = now_unix_ms();
  // Makes sure the messages inserted below are stamped later than both conversations. The order
  // check after them depends on it.
  while (now_unix_ms() == created) {
  }
  // Mixes right-to-left text, an emoji outside the basic plane, a newline and an invisible
  // direction mark, all of which must come back unchanged.
  const std::string arabic = "مرحباً بك في «سورفي» 🌙\n\u200fسطر ثانٍ";
  // One mebibyte, 1,048,576 characters, in a single message.
  const std::string large(1 << 20, 'x');
  // The document source has neither page nor link and the web source has both. In the JSON below a
  // missing page is written as null, whereas a missing url leaves the key out.
  db::Citation doc_source{1, "d1", "دليل.pdf", std::nullopt, "مقتطف", std::nullopt};
  db::Citation web_source{2, "", "Page", 4, "s", "https://example.org"};
  const db::ChatMessage asked = insert({conv, "user", arabic, {}, {}, {}, {}});
  const db::ChatMessage answered = insert({conv, "assistant", large, "فكرة", {doc_source, web_source}, 9.5, "q"});

  // `other` was created after `conv`, yet `conv` comes first: unlike a rename, a new message moves
  // its conversation up the list.
  EXPECT_EQ(ids(ok("list_conversations")), (std::vector<std::string>{conv, other}));

  const Json messages = ok("get_messages", R"({"conversationId":")" + conv + R"("})");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], db::serialize_chat_message(asked));
  EXPECT_EQ(messages[0]["content"].get<std::string>(), arabic);
  EXPECT_EQ(messages[0]["citations"], Json::array());
  // A message without a web query has no webQuery key at all, rather than a null one.
  EXPECT_FALSE(messages[0].contains("webQuery"));
  EXPECT_EQ(messages[1]["content"].get<std::string>().size(), large.size());
  EXPECT_EQ(dump_compact(messages[1]["citations"]),
            R"([{"index":1,"documentId":"d1","documentName":"دليل.pdf","page":null,"snippet":"مقتطف"},)"
            R"({"index":2,"documentId":"","documentName":"Page","page":4,"snippet":"s","url":"https://example.org"}])");
  EXPECT_EQ(messages[1]["webQuery"], "q");

  // An unknown conversation is an empty list, not an error.
  EXPECT_EQ(ok("get_messages", R"({"conversationId":"nowhere"})"), Json::array());
  EXPECT_EQ(ok("delete_message", R"({"id":")" + asked.id + R"("})"), nullptr);
  // Deleting an id that does not exist succeeds, so a repeated delete is harmless to the caller.
  EXPECT_EQ(ok("delete_message", R"({"id":"nothing"})"), nullptr);
  EXPECT_EQ(ids(ok("get_messages", R"({"conversationId":")" + conv + R"("})")), std::vector<std::string>{answered.id});
}

// Checks that a long conversation comes back whole and in the order of insertion.
TEST_F(ConversationCommandsTest, TenThousandMessagesInOneConversation) {
  const std::string conv = create();
  ASSERT_TRUE(with_db([&](db::Connection& c) -> Status {
    // One transaction around all the inserts saves a commit for each row. Many rows can then share
    // a millisecond, so the order read back cannot rest on the time stamp alone.
    RZ_CHECK(c.execute_batch("BEGIN;"));
    for (int i = 0; i < 10000; ++i) RZ_TRY(db::insert_message(c, {conv, "user", std::to_string(i), {}, {}, {}, {}}));
    return c.execute_batch("COMMIT;");
  }));
  const Json messages = ok("get_messages", R"({"conversationId":")" + conv + R"("})");
  ASSERT_EQ(messages.size(), 10000u);
  // ASSERT_EQ ends the test at the first mismatch; EXPECT_EQ could report thousands after one
  // shift.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(messages[i]["content"], std::to_string(i));
}

// Shows which documents follow a conversation into deletion and which outlive it.
TEST_F(ConversationCommandsTest, DeletingAConversationTakesWhatIsAttachedToIt) {
  const std::string doomed = create(R"({"assistantId":"docs"})");
  const std::string kept = create();
  insert({doomed, "user", "x", {}, {}, {}, {}});
  insert({kept, "user", "y", {}, {}, {}, {}});
  // The four documents cover each kind of tie: to the doomed conversation only, to it and an
  // assistant, to an assistant only, and to another conversation. A tie to the doomed conversation
  // is enough for removal, even when an assistant holds the document too.
  add_document("conv-only", std::nullopt, doomed);
  add_document("conv-and-assistant", "docs", doomed);
  add_document("assistant-only", "docs", std::nullopt);
  add_document("other-conv", std::nullopt, kept);

  EXPECT_EQ(ok("delete_conversation", R"({"id":")" + doomed + R"("})"), nullptr);
  EXPECT_EQ(ids(ok("list_conversations")), std::vector<std::string>{kept});
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE conversation_id = ?1", {doomed}), 0);
  // The one message left is the one in `kept`.
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(ids(ok("list_documents", R"({"scope":{"kind":"all"}})")).size(), 2u);
  for (const char* gone : {"conv-only", "conv-and-assistant"}) {
    EXPECT_EQ(chunk_rows(gone), 0) << gone;
    EXPECT_EQ(fts_rows(gone), 0) << gone;
  }
  for (const char* stays : {"assistant-only", "other-conv"}) {
    // add_document writes two chunks by default, so 2 means that nothing was taken from the
    // surviving documents.
    EXPECT_EQ(chunk_rows(stays), 2) << stays;
    EXPECT_EQ(fts_rows(stays), 2) << stays;
  }
}

// Follows assistants from the presets through creating, editing and deleting, in one run; the
// later counts build on the earlier steps.
TEST_F(ConversationCommandsTest, Assistants) {
  Json list = ok("list_assistants");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"sorvi", "proofreader", "translator", "writer", "docs"}));
  for (const Json& a : list) EXPECT_EQ(a["isPreset"], true);
  EXPECT_EQ(list[0].size(), 14u);

  // The first form has no id and the second an empty one; both ask for a new id. They also leave
  // out the optional fields, whose defaults are checked below.
  for (const char* form : {R"({"assistant":{"name":"مساعدي","temperature":0.5,"topP":0.9,"maxTokens":256}})",
                           R"({"assistant":{"id":"","name":"b","temperature":1,"topP":1,"maxTokens":1}})"}) {
    const Json saved = ok("save_assistant", form);
    EXPECT_TRUE(std::regex_match(saved["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(saved["tools"], Json::array());
    EXPECT_TRUE(saved["modelId"].is_null());
    EXPECT_EQ(saved["isPreset"], false);
    EXPECT_EQ(saved["createdAt"], saved["updatedAt"]);
  }
  list = ok("list_assistants");
  ASSERT_EQ(list.size(), 7u);
  // Index 5 is the first place after the five presets, so new assistants are listed behind them.
  EXPECT_EQ(list[5]["name"], "مساعدي");

  // A preset keeps its flag and creation time whatever is sent.
  Json preset = list[2];
  const Json created_at = preset["createdAt"];
  preset["name"] = "Translator";
  preset["isPreset"] = false;
  preset["createdAt"] = 5;
  preset["tools"] = {"web"};
  const Json saved = ok("save_assistant", dump_compact(Json{{"assistant", preset}}));
  EXPECT_EQ(saved["id"], "translator");
  EXPECT_EQ(saved["name"], "Translator");
  EXPECT_EQ(saved["isPreset"], true);
  EXPECT_EQ(saved["createdAt"], created_at);
  EXPECT_EQ(saved["tools"], Json::array({"web"}));
  // Greater or equal, because the save may fall in the same millisecond as the creation time.
  EXPECT_GE(saved["updatedAt"].get<int64_t>(), created_at.get<int64_t>());

  // An id of no row is inserted under that id with the time sent (or 0).
  EXPECT_EQ(ok("save_assistant",
               R"({"assistant":{"id":"mine","name":"m","temperature":0,"topP":0,"maxTokens":0}})")["createdAt"],
            0);

  // "sorvi" stays; another assistant goes with its documents, and its
  // conversations lose their assistant.
  EXPECT_EQ(ok("delete_assistant", R"({"id":"sorvi"})"), nullptr);
  const std::string conv = create(R"({"assistantId":"translator"})");
  add_document("translator-doc", "translator", std::nullopt);
  EXPECT_EQ(ok("delete_assistant", R"({"id":"translator"})"), nullptr);
  EXPECT_EQ(ok("delete_assistant", R"({"id":"nobody"})"), nullptr);
  list = ok("list_assistants");
  EXPECT_EQ(list[0]["id"], "sorvi");
  // Five presets, two created by the forms and "mine" make 8; less "translator" that leaves 7.
  EXPECT_EQ(list.size(), 7u);
  EXPECT_EQ(ok("list_documents", R"({"scope":{"kind":"all"}})"), Json::array());
  EXPECT_EQ(chunk_rows("translator-doc"), 0);
  EXPECT_EQ(fts_rows("translator-doc"), 0);
  // This is the only conversation in the test. It survives the deletion, with its assistant set to
  // null.
  EXPECT_TRUE(ok("list_conversations")[0]["assistantId"].is_null());
  EXPECT_EQ(ok("list_tools"), Json::array());
}

// Checks the three scopes, the chunk counts, the listing order and the deletion of a document.
TEST_F(ConversationCommandsTest, DocumentLists) {
  EXPECT_EQ(ok("supported_file_types"), Json::array({"pdf", "docx", "txt", "md", "markdown", "csv", "json"}));
  EXPECT_EQ(ok("list_documents", R"({"scope":{"kind":"all"}})"), Json::array());
  const std::string conv = create();
  // The times 100, 200 and 150 differ from the order of insertion, so the expected new, both, old
  // can only come from sorting by creation time, newest first.
  add_document("old", "docs", std::nullopt, 3, 1, "100");
  add_document("new", std::nullopt, conv, 0, 0, "200");
  add_document("both", "docs", conv, 2, 2, "150");

  // The "all" scope accepts a null id, although the other two kinds need a real one.
  const Json all = ok("list_documents", R"({"scope":{"kind":"all","id":null}})");
  EXPECT_EQ(ids(all), (std::vector<std::string>{"new", "both", "old"}));
  EXPECT_EQ(dump_compact(all[2]),
            R"({"id":"old","name":"old","path":"/docs/old","mime":"text/plain","sizeBytes":10,"assistantId":"docs",)"
            R"("conversationId":null,"status":"ready","error":null,"chunkCount":3,"embeddedCount":1,"createdAt":100})");
  EXPECT_EQ(all[0]["chunkCount"], 0);
  EXPECT_EQ(all[0]["embeddedCount"], 0);
  // "both" is tied to an assistant and a conversation, so it appears under either scope.
  EXPECT_EQ(ids(ok("list_documents", R"({"scope":{"kind":"assistant","id":"docs"}})")),
            (std::vector<std::string>{"both", "old"}));
  // Puts the id ahead of the kind, showing that the scope is decoded whatever the order of its
  // keys.
  EXPECT_EQ(ids(ok("list_documents", dump_compact(Json{{"scope", {{"id", conv}, {"kind", "conversation"}}}}))),
            (std::vector<std::string>{"new", "both"}));
  EXPECT_EQ(ok("list_documents", R"({"scope":{"kind":"assistant","id":"nobody"}})"), Json::array());

  EXPECT_EQ(ok("delete_document", R"({"id":"old"})"), nullptr);
  // The second deletion finds no document and still answers null.
  EXPECT_EQ(ok("delete_document", R"({"id":"old"})"), nullptr);
  EXPECT_EQ(chunk_rows("old"), 0);
  EXPECT_EQ(fts_rows("old"), 0);
  EXPECT_EQ(chunk_rows("both"), 2);
  EXPECT_EQ(ids(ok("list_documents", R"({"scope":{"kind":"all"}})")), (std::vector<std::string>{"new", "both"}));
}

// Every command that needs the database must give the same busy error once it is closed, and the
// two that do not need it must go on answering.
TEST_F(ConversationCommandsTest, RestoreHoldsTheDatabase) {
  const std::string conv = create();
  // Stands in for a running restore. The conversation is created before this, since afterwards
  // creating one would fail too.
  ASSERT_TRUE(db::close_live_database(h_.state().db));
  // The object is left open on purpose: each row below adds its own fields, if any, and the
  // closing brace.
  const std::string id = R"({"id":")" + conv + R"(")";
  // The arguments are all valid. A bad one would be refused by the parser before the handler
  // reached the database, and the busy error would never be seen.
  const std::pair<const char*, std::string> calls[] = {
      {"list_conversations", "{}"},
      {"create_conversation", "{}"},
      {"rename_conversation", id + R"(,"title":"t"})"},
      {"set_conversation_assistant", id + "}"},
      {"set_conversation_model", id + "}"},
      {"set_conversation_web_search", id + R"(,"enabled":true})"},
      {"delete_conversation", id + "}"},
      {"get_messages", R"({"conversationId":")" + conv + R"("})"},
      {"delete_message", R"({"id":"m"})"},
      {"list_assistants", "{}"},
      {"save_assistant", R"({"assistant":{"name":"n","temperature":0.5,"topP":0.9,"maxTokens":1}})"},
      {"delete_assistant", R"({"id":"docs"})"},
      {"list_documents", R"({"scope":{"kind":"all"}})"},
      {"delete_document", R"({"id":"d"})"},
  };
  for (const auto& [name, args] : calls) {
    const Answered r = call(name, args);
    EXPECT_EQ(r.kind, Answered::Kind::kError) << name;
    EXPECT_EQ(r.value, Json({{"code", "database_busy"}, {"message", "database_busy: the database is being restored"}}))
        << name;
  }
  EXPECT_EQ(ok("list_tools"), Json::array());
  EXPECT_EQ(ok("supported_file_types").size(), 7u);
}

// Checks the three fields written for a registered tool.
TEST_F(ConversationCommandsTest, ListsTheRegistryTools) {
  auto tool = std::make_shared<state::Tool>(state::Tool{"calc", "adds numbers", Json{{"type", "object"}}});
  // The tool is added after the harness was built; list_tools reads the registry on each call, so
  // it appears at once.
  h_.state().tools.emplace("calc", tool);
  EXPECT_EQ(ok("list_tools"),
            Json::parse(R"([{"name":"calc","description":"adds numbers","parameters":{"type":"object"}}])"));
}

}  // namespace
}  // namespace zedevared_uzo::commands

namespace zedevared_uzo::commands {
namespace {

using app::refusal_of;

// Calls the parsers without a table, a state or a database, so a failure here points to the
// parsing alone.
TEST(ConversationParsersTest, BadArgumentsGiveTheirRefusalTexts) {
  struct Case {
    std::string got;
    const char* text;
  };
  // An empty text means the arguments were accepted, as with the missing modelId and the empty
  // object for create_conversation. The set_setting row covers a parser from another group, where
  // null is not a valid string.
  const Case cases[] = {
      {refusal_of(parse_rename_conversation, "rename_conversation", Json{{"id", "a"}}),
       "invalid args `title` for command `rename_conversation`: command rename_conversation missing required key "
       "title"},
      {refusal_of(parse_rename_conversation, "rename_conversation", Json{{"id", 1}, {"title", "t"}}),
       "invalid args `id` for command `rename_conversation`: invalid type: integer `1`, expected a string"},
      {refusal_of(parse_set_conversation_web_search, "set_conversation_web_search",
                  Json{{"id", "a"}, {"enabled", "yes"}}),
       "invalid args `enabled` for command `set_conversation_web_search`: invalid type: string \"yes\", expected a "
       "boolean"},
      {refusal_of(parse_set_conversation_model, "set_conversation_model", Json{{"id", "a"}, {"modelId", 3}}),
       "invalid args `modelId` for command `set_conversation_model`: invalid type: integer `3`, expected a string"},
      {refusal_of(parse_set_conversation_model, "set_conversation_model", Json{{"id", "a"}}), ""},
      {refusal_of(parse_create_conversation, "create_conversation", Json::object()), ""},
      {refusal_of(parse_list_documents, "list_documents", Json::object()),
       "invalid args `scope` for command `list_documents`: command list_documents missing required key scope"},
      {refusal_of(parse_set_setting, "set_setting", Json{{"key", "theme"}, {"value", nullptr}}),
       "invalid args `value` for command `set_setting`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.text);
}

}  // namespace
}  // namespace zedevared_uzo::commands
