/*
 * Pins down how strict JSON reading behaves and the exact wording of its errors. The parser tests
 * feed literal text to parse_json_strict, mostly through a helper that turns the outcome into a
 * string, while the field tests parse one document and read its members through a FieldReader. The
 * full messages are compared, so a change of wording in the reader breaks these tests.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace zedevared_uzo {
namespace {

// An empty string stands for success. Comparing with "" therefore asserts that the text was read,
// and EXPECT_NE with "" asserts a failure without fixing its wording.
std::string error_of(std::string_view text, const StrictJsonOptions& options = {}) {
  auto r = parse_json_strict(text, options);
  return r ? "" : to_string(r.error());
}

TEST(StrictJsonTest, RejectsWhatALenientReaderAccepts) {
  EXPECT_EQ(error_of(R"({"a":1,"a":1})"), "json: duplicate field `a`");
  EXPECT_EQ(error_of(R"({"x":{"b":[{"c":1,"c":2}]}})"), "json: duplicate field `c`");
  EXPECT_NE(error_of("\xEF\xBB\xBF{}"), "");
  EXPECT_NE(error_of("{} x"), "");
  EXPECT_NE(error_of("{"), "");
  EXPECT_EQ(error_of(" {\"a\":[1,2]}\r\n\t "), "");
  // The same key in sibling objects is fine.
  EXPECT_EQ(error_of(R"([{"a":1},{"a":2}])"), "");
}

TEST(StrictJsonTest, DuplicatesAllowedOnlyWhereAsked) {
  StrictJsonOptions options;
  // The pointer covers that one object and not what is nested in it: k may repeat in /args, yet
  // the same repetition in /args/n still fails.
  options.allow_duplicates_at = "/args";
  auto r = parse_json_strict(R"({"args":{"k":1,"k":2}})", options);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["args"]["k"], 2);
  EXPECT_EQ(error_of(R"({"args":{"n":{"k":1,"k":2}}})", options), "json: duplicate field `k`");
}

TEST(StrictJsonTest, DuplicateRuleSeesTheObjectPointerAndKey) {
  StrictJsonOptions options;
  options.allow_duplicate = [](std::string_view pointer, std::string_view key) {
    // Array positions are part of the pointer, so /a/0 is the first item of a. In the last
    // document below the repeated k sits in /a/1, and the rule refuses it.
    return pointer == "/a/0" && key == "k";
  };
  auto r = parse_json_strict(R"({"a":[{"k":1,"k":2}]})", options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"a":[{"k":2}]})");
  EXPECT_EQ(error_of(R"({"a":[{"j":1,"j":2}]})", options), "json: duplicate field `j`");
  EXPECT_EQ(error_of(R"({"a":[{},{"k":1,"k":2}]})", options), "json: duplicate field `k`");
}

TEST(StrictJsonTest, KeepsIntegersApartFromFloatsAndKeyOrder) {
  auto r = parse_json_strict(R"({"z":4096,"a":4096.0,"m":-1})");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["z"].is_number_integer());
  EXPECT_TRUE((*r)["a"].is_number_float());
  EXPECT_EQ(r->dump(), R"({"z":4096,"a":4096.0,"m":-1})");
}

TEST(FieldReaderTest, MessagesForEachFault) {
  // 4294967296 is 2^32, one more than a u32 can hold, so the same member fails as u32 and passes
  // as u64.
  auto doc =
      parse_json_strict(R"({"s":"7","n":-1,"f":4096.0,"big":4294967296,"t":true,"nul":null,"arr":["a",1],"obj":{}})");
  ASSERT_TRUE(doc);
  auto r = FieldReader::of(*doc, "struct X");
  ASSERT_TRUE(r);
  auto msg = [](const auto& result) { return result ? std::string("ok") : to_string(result.error()); };
  EXPECT_EQ(msg(r->string("missing")), "json: missing field `missing`");
  // Text is not converted, even when it spells a number.
  EXPECT_EQ(msg(r->f64("s")), "json: invalid type: string \"7\", expected f64");
  EXPECT_EQ(msg(r->u32("n")), "json: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(msg(r->u32("f")), "json: invalid type: floating point `4096.0`, expected u32");
  EXPECT_EQ(msg(r->u32("big")), "json: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(msg(r->u64("big")), "ok");
  EXPECT_EQ(msg(r->string("t")), "json: invalid type: boolean `true`, expected a string");
  EXPECT_EQ(msg(r->string("nul")), "json: invalid type: null, expected a string");
  EXPECT_EQ(msg(r->optional_string("nul")), "ok");
  // Items are checked one by one: "a" passes, and the message describes the item 1, not the array.
  EXPECT_EQ(msg(r->strings_or("arr", {})), "json: invalid type: integer `1`, expected a string");
  EXPECT_EQ(msg(FieldReader::of((*doc)["arr"], "struct Y")), "json: invalid type: sequence, expected struct Y");
  EXPECT_EQ(*r->u32_or("absent", 4096), 4096u);
  // An integer is accepted where a float is asked for, though not the reverse, as the u32 read of
  // 4096.0 shows.
  EXPECT_DOUBLE_EQ(*r->f64("big"), 4294967296.0);
}

TEST(StrictJsonTest, NestingStopsAtTheDepthBound) {
  // `depth` levels of `open` around the value 1, closed again.
  const auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    // For example, depth 2 with brackets gives [[1]].
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::string too_deep = "json: nesting deeper than 64 levels";
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // A unit such as [{"a": opens two levels, so 32 of them reach exactly 64 and are read, while 33
  // make 66 and fail. Arrays and objects count towards the same bound.
  for (const Case& c : std::vector<Case>{
           {nested(64, "[", "]"), ""},
           {nested(32, "[{\"a\":", "}]"), ""},
           {nested(65, "[", "]"), too_deep},
           {nested(65, "{\"a\":", "}"), too_deep},
           {nested(33, "[{\"a\":", "}]"), too_deep},
           // Far past the bound, as a hostile page or file would send; the
           // parser stops at the 65th level, so nothing deep is built.
           {nested(5000, "[", "]"), too_deep},
           {"{\"key\":\"k\",\"cmd\":\"x\",\"args\":" + nested(5000, "{\"a\":[", "]}") + "}", too_deep},
       }) {
    // The label is cut to 40 bytes because the longest inputs run to thousands; 5000 bracket pairs
    // around the 1 make 10001 bytes.
    EXPECT_EQ(error_of(c.text), c.error) << c.text.substr(0, 40) << "... (" << c.text.size() << " bytes)";
  }
}

TEST(JsonTest, DumpReplacesInvalidUtf8) {
  // C3 opens a two-byte sequence that the string ends without completing; EF BF BD is U+FFFD in
  // UTF-8.
  Json j = std::string("ok\xC3");
  EXPECT_EQ(dump_compact(j), "\"ok\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace zedevared_uzo
