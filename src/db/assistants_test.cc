/*
 * Checks the JSON decoder with its exact error texts, then the row mapping against a real database
 * in a temporary directory. The row test relies on a newly opened database already holding the
 * assistants `sorvi` and `docs`.
 */
#include "db/assistants.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/test_profile.h"

namespace zedevared_uzo::db {
namespace {

using zedevared_uzo::testing::TempDir;

TEST(AssistantDecodeTest, RequiredMembersTypesAndDefaults) {
  // Holds the four required members without braces, so a case can append one more member and close
  // the object itself.
  const std::string base = R"("name":"a","temperature":0.5,"topP":1,"maxTokens":10)";
  struct Case {
    std::string json;
    std::string error;  // empty: decodes
  } cases[] = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"modelId":null,"unknown":[1],"id":"")" + "}", ""},
      {R"({"name":"a","temperature":0.5,"topP":1})", "missing field `maxTokens`"},
      {R"({"temperature":0.5,"topP":1,"maxTokens":10})", "missing field `name`"},
      {R"({"name":"a","topP":1,"maxTokens":10})", "missing field `temperature`"},
      {R"({"name":"a","temperature":0.5,"topP":1,"maxTokens":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"name":null,"temperature":0.5,"topP":1,"maxTokens":1})", "invalid type: null, expected a string"},
      {R"({"maxTokens":"x"})", "invalid type: string \"x\", expected i64"},
      {"{" + base + R"(,"tools":[1])" + "}", "invalid type: integer `1`, expected a string"},
      {"{" + base + R"(,"tools":"web")" + "}", "invalid type: string \"web\", expected a sequence"},
      {"{" + base + R"(,"useKnowledge":1)" + "}", "invalid type: integer `1`, expected a boolean"},
      {"{" + base + R"(,"createdAt":-5)" + "}", ""},
      {"[]", "invalid type: sequence, expected struct Assistant"},
  };
  // The parse result is dereferenced unchecked, so each case must be valid JSON and wrong only in
  // its shape.
  for (const auto& c : cases) {
    auto decoded = assistant_from_json(*parse_json_strict(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.json;
    } else {
      ASSERT_FALSE(decoded) << c.json;
      EXPECT_EQ(to_string(decoded.error()), "json: " + c.error) << c.json;
    }
  }
  // Comparing the whole text pins the key order and the defaults together. The integer topP 1
  // comes out as 1.0, since it is held as a double.
  const Assistant a = *assistant_from_json(*parse_json_strict("{" + base + "}"));
  EXPECT_EQ(
      dump_compact(to_json(a)),
      R"({"id":"","name":"a","description":"","avatar":"","systemPrompt":"","modelId":null,"temperature":0.5,)"
      R"("topP":1.0,"maxTokens":10,"useKnowledge":false,"tools":[],"isPreset":false,"createdAt":0,"updatedAt":0})");
}

// The connection is declared after the directory, so it is destroyed, and the file closed, before
// the directory object goes.
TEST(AssistantRowTest, ColumnsMapByStorageClass) {
  TempDir dir;
  Connection db = *open_plaintext_database(dir / "a.db");
  struct Case {
    const char* tools;
    std::vector<std::string> expected;
  } cases[] = {
      {R"(["web","calc"])", {"web", "calc"}},
      {"not json", {}},
      {R"({"a":1})", {}},
      {R"(["a",1])", {}},
      {R"(["a"] x)", {}},
  };
  for (const auto& c : cases) {
    // temperature is written as the integer 1 and must still read as the double 1.0.
    auto stmt = *db.prepare("UPDATE assistants SET tools = ?1, temperature = 1 WHERE id = 'sorvi'");
    ASSERT_TRUE(stmt.bind_text(1, c.tools) && stmt.run());
    auto a = get_assistant(db, "sorvi");
    // The first test is for a query that worked, the second for a row that was found.
    ASSERT_TRUE(a && *a) << c.tools;
    EXPECT_EQ((*a)->tools, c.expected) << c.tools;
    EXPECT_EQ((*a)->temperature, 1.0);
  }
  // Text in a numeric column is a mapping error, unlike bad tools text, and one such row fails the
  // whole list.
  ASSERT_TRUE(db.execute_batch("UPDATE assistants SET top_p = 'high' WHERE id = 'docs';"));
  auto listed = list_assistants(db);
  ASSERT_FALSE(listed);
  EXPECT_EQ(error_kind_name(listed.error()), "db");
  // An unknown id is a success that holds no record, not an error.
  EXPECT_FALSE(*get_assistant(db, "nobody"));
}

}  // namespace
}  // namespace zedevared_uzo::db
