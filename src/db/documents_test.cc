/*
 * Checks two JSON conversions of the document code. A table of inputs goes through
 * doc_scope_from_json, with the exact error text for each rejected one, and
 * serialize_document_list is compared byte for byte, so a change of wording, key order or spacing
 * fails here.
 */
#include "db/documents.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::db {
namespace {

TEST(DocScopeTest, DecodesTheTaggedForm) {
  struct Case {
    const char* json;
    DocScope::Kind kind;
    const char* id;
    const char* error;  // empty: decodes
  } cases[] = {
      {R"({"kind":"all"})", DocScope::Kind::kAll, "", ""},
      {R"({"id":null,"kind":"all","extra":1})", DocScope::Kind::kAll, "", ""},
      {R"({"id":"a1","kind":"assistant"})", DocScope::Kind::kAssistant, "a1", ""},
      {R"({"kind":"conversation","id":""})", DocScope::Kind::kConversation, "", ""},
      {R"({"kind":"All"})", {}, "", "unknown variant `All`, expected one of `all`, `assistant`, `conversation`"},
      {R"({"kind":"assistant"})", {}, "", "missing field `id`"},
      {R"({"kind":"conversation","id":null})", {}, "", "invalid type: null, expected a string"},
      {R"({"kind":"assistant","id":5})", {}, "", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"all","id":"x"})", {}, "", "invalid type: string \"x\", expected unit variant"},
      {R"({"id":"x"})", {}, "", "missing field `kind`"},
      {R"("all")", {}, "", "invalid type: string \"all\", expected adjacently tagged enum DocScope"},
  };
  for (const auto& c : cases) {
    // Each entry has to be well-formed JSON, because the parsed value is dereferenced here; the
    // errors in the table come from the decoding step.
    auto scope = doc_scope_from_json(*parse_json_strict(c.json));
    if (*c.error == '\0') {
      ASSERT_TRUE(scope) << c.json;
      EXPECT_EQ(scope->kind, c.kind) << c.json;
      EXPECT_EQ(scope->id, c.id) << c.json;
    } else {
      ASSERT_FALSE(scope) << c.json;
      // The error text starts with "json: ", so the table holds only what follows it. The kind and
      // id of a rejected entry are not compared.
      EXPECT_EQ(to_string(scope.error()), std::string("json: ") + c.error) << c.json;
    }
  }
}

TEST(DocumentInfoTest, JsonFormKeepsEveryKey) {
  // The two absent optionals must still be written, as null. The numbers 12, 3, 2 and 99 all
  // differ, so two swapped fields would show.
  DocumentInfo d{"d1", "ملف.txt", "/tmp/ملف.txt", "text/plain", 12, std::nullopt, "c1", "ready", std::nullopt, 3,
                 2,    99};
  EXPECT_EQ(dump_compact(serialize_document_list({d})),
            R"([{"id":"d1","name":"ملف.txt","path":"/tmp/ملف.txt","mime":"text/plain","sizeBytes":12,)"
            R"("assistantId":null,"conversationId":"c1","status":"ready","error":null,"chunkCount":3,)"
            R"("embeddedCount":2,"createdAt":99}])");
  EXPECT_EQ(dump_compact(serialize_document_list({})), "[]");
}

}  // namespace
}  // namespace zedevared_uzo::db
