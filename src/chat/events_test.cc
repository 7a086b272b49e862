/*
 * Compares chat events with their exact compact JSON text, which fixes the order of the keys as
 * well as their values.
 */
#include "chat/events.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::chat {
namespace {

TEST(ChatEventsTest, JsonForms) {
  EXPECT_EQ(dump_compact(status_event(kStageGenerating)), R"({"type":"status","stage":"generating"})");
  EXPECT_EQ(dump_compact(error_event(coded_error("busy", "a reply is already being generated"))),
            R"({"type":"error","code":"busy","message":"busy: a reply is already being generated"})");
  EXPECT_EQ(dump_compact(error_event(message_error("empty message"))),
            R"({"type":"error","code":"error","message":"empty message"})");
  // A message too long carries its sizes after the text, only those known.
  EXPECT_EQ(dump_compact(error_event(coded_error("message_too_long", "too long").with_message_size({9, 4}))),
            R"({"type":"error","code":"message_too_long","message":"message_too_long: too long",)"
            R"("length":9,"room":4})");
  // Only the prompt's token count is given, so tokens appears as 4379 and room is left out.
  EXPECT_EQ(dump_compact(error_event(coded_error("message_too_long", "too long").with_context_refusal({4379, {}}))),
            R"({"type":"error","code":"message_too_long","message":"message_too_long: too long","tokens":4379})");
  EXPECT_EQ(dump_compact(content_event("x")), R"({"type":"content","delta":"x"})");
  EXPECT_EQ(dump_compact(reasoning_event("y")), R"({"type":"reasoning","delta":"y"})");
  EXPECT_EQ(dump_compact(web_query_event("q")), R"({"type":"webQuery","query":"q"})");
  // A web citation has no page and an empty document id. The missing page is written as null,
  // whereas the error event drops unknown values.
  db::Citation web{1, "", "Page", std::nullopt, "snip", std::string("https://example.org")};
  EXPECT_EQ(dump_compact(citations_event({web})),
            R"({"type":"citations","citations":[{"index":1,"documentId":"","documentName":"Page","page":null,)"
            R"("snippet":"snip","url":"https://example.org"}]})");
  // The byte d8 opens a two-byte UTF-8 sequence whose second byte is missing. Serialising must not
  // fail on it: the stray byte becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(dump_compact(content_event("\xd8")),
            "{\"type\":\"content\",\"delta\":\"\xEF\xBF\xBD\"}");  // cut mid-character
}

}  // namespace
}  // namespace zedevared_uzo::chat
