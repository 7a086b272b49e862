/*
 * Checks the text that passes between the page and the native side: string literals, scripts,
 * requests, refusals, keys and envelopes. Requests are read from JSON and either become a
 * BridgeRequest or fail, while answers travel the other way as JSON wrapped in a JavaScript string
 * literal. The scripts are compared as text and no JavaScript is run, so the page's own handling
 * of channels and calls is not exercised here.
 */
#include "shell/bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace zedevared_uzo::shell {
namespace {

TEST(BridgeTest, StringLiteralsEscapeWhatCouldBreakTheScript) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"", R"("")"},
           {"plain", R"("plain")"},
           {"\"q\" \\ /", R"("\"q\" \\ /")"},
           {"a\nb\rc\td", R"("a\nb\rc\td")"},
           {std::string("nul\0x", 5), R"("nul\u0000x")"},
           {"\x1b\x7f", R"("\u001b\u007f")"},
           {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
           {"\u2028\u2029", R"("\u2028\u2029")"},
           {"cut\xe2\x80", "\"cut\xe2\x80\""},
           {"مرحبا", "\"مرحبا\""},
           {"</script>", R"("</script>")"},
       }) {
    EXPECT_EQ(js_string_literal(c.in), c.out) << c.in;
  }
}

TEST(BridgeTest, ChannelAndAnswerScriptsCarryEscapedJson) {
  // The event is escaped twice, once as JSON and once as a script literal. The JSON's own \"
  // therefore becomes \\\" in the script, and the page's parse receives the original JSON text
  // back.
  EXPECT_EQ(deliver_script("d", 3, 7, R"({"t":"a\"b"})"), R"(window.__RIZUZ__._deliver("d",3,7,"{\"t\":\"a\\\"b\"}"))");
  EXPECT_EQ(end_script("d", 3, 8), R"(window.__RIZUZ__._end("d",3,8))");
  // The envelope holds U+2028 as a raw character; it is the literal around it that turns it into
  // an escape.
  EXPECT_EQ(settle_script("d", 12, ok_envelope("x\u2028y")),
            R"(window.__RIZUZ__._settle("d",12,"{\"ok\":true,\"value\":\"x\u2028y\"}"))");
}

TEST(BridgeTest, RequestsAreReadStrictly) {
  auto request = parse_bridge_request(R"({"key":"k","cmd":"get_settings","call":7})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->cmd, "get_settings");
  EXPECT_EQ(request->args, Json::object());
  EXPECT_EQ(request->call, 7u);

  request = parse_bridge_request(R"({"key":"k","cmd":"x","args":{"a":[1,2.5,"ب"]},"call":1})");
  ASSERT_TRUE(request);
  // Whole numbers and fractions must stay distinct types after parsing.
  EXPECT_TRUE(request->args["a"][0].is_number_integer());
  EXPECT_TRUE(request->args["a"][1].is_number_float());

  std::string deep = R"({"key":"k","cmd":"x","call":1,"args":)";
  for (int i = 0; i < 5000; ++i) deep += "[";
  for (int i = 0; i < 5000; ++i) deep += "]";
  deep += "}";
  // Each entry breaks one rule: a repeated name, a leading byte order mark, a missing key, a cmd
  // that is not text, a call that is missing, negative or text, a root that is not an object, text
  // that is not JSON, and nesting far too deep. The failure message is cut to 60 characters
  // because the last entry is over 10000 long.
  for (const std::string& bad : std::vector<std::string>{
           R"({"key":"k","cmd":"x","args":{"a":1,"a":2},"call":1})", "\xEF\xBB\xBF{\"key\":\"k\",\"cmd\":\"x\",\"call\":1}",
        R"({"cmd":"x","call":1})", R"({"key":"k","cmd":5,"call":1})", R"({"key":"k","cmd":"x"})",
        R"({"key":"k","cmd":"x","call":-1})", R"({"key":"k","cmd":"x","call":"1"})", "[1]", "not json", deep}) {
    EXPECT_FALSE(parse_bridge_request(bad)) << bad.substr(0, 60);
  }
}

// A refused message is refused for what is wrong with it: a request nested
// past the reader's depth is not blamed on its (right) key.
TEST(BridgeTest, RefusalsNameWhatIsWrong) {
  const std::string key(64, 'a');
  // Builds a request whose args are `depth` nested arrays. The doubled braces are fmt's way to
  // write a single one.
  const auto message = [](std::string_view k, size_t depth) {
    return fmt::format(R"({{"key":"{}","cmd":"get_settings","args":{}{},"call":1}})", k, std::string(depth, '['),
                       std::string(depth, ']'));
  };
  // The request object is the first level: 63 arrays inside it make 64.
  const auto taken = take_bridge_request(message(key, 63), key);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->cmd, "get_settings");

  struct Case {
    std::string text;
    const char* refusal;
  };
  // The cases follow the order of the checks: parsing first, then the key, then the other fields.
  // One array more than the accepted 63 makes 65 levels and is refused for depth, although the key
  // is right. A missing key reads the same as a wrong one, and a missing call is reported only
  // once the key has matched. A repeated "call" already fails in parsing.
  const Case cases[] = {
      {message(key, 64), "IPC request refused: the request nests deeper than 64 levels"},
      {message(key, 5000), "IPC request refused: the request nests deeper than 64 levels"},
      {message(std::string(64, 'b'), 1), "IPC request refused: invalid invoke key"},
      {R"({"cmd":"get_settings","call":1})", "IPC request refused: invalid invoke key"},
      {fmt::format(R"({{"key":"{}","cmd":"get_settings"}})", key), "IPC request refused: malformed request"},
      {fmt::format(R"({{"key":"{}","cmd":"x","call":1,"call":2}})", key), "IPC request refused: unreadable request"},
      {"not json", "IPC request refused: unreadable request"},
  };
  for (const auto& c : cases) {
    const auto refused = take_bridge_request(c.text, key);
    ASSERT_FALSE(refused) << c.text.substr(0, 80);
    EXPECT_EQ(refused.error(), c.refusal) << c.text.substr(0, 80);
  }
}

TEST(BridgeTest, AppOriginIsExact) {
  for (const char* yes :
       {"rizuz://localhost", "rizuz://localhost/", "rizuz://localhost/index.html", "rizuz://localhost/a?b#c"}) {
    EXPECT_TRUE(is_app_origin(yes)) << yes;
  }
  // The first three begin with the full origin text, yet the next character is '.', '@' or ':'.
  // Only the end of the text or a "/" may follow, so a plain prefix test would wrongly accept
  // them.
  for (const char* no : {"rizuz://localhost.evil/", "rizuz://localhost@evil/", "rizuz://localhost:80/",
                         "rizuz://other/", "https://localhost/", "file:///index.html", "about:blank", ""}) {
    EXPECT_FALSE(is_app_origin(no)) << no;
  }
}

TEST(BridgeTest, InvokeKeysAreLongRandomAndCompared) {
  // A set drops duplicates, so eight entries at the end mean that the eight keys all differ.
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    auto key = make_invoke_key();
    ASSERT_TRUE(key);
    // Two hex digits for each of 32 random bytes.
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(*key);
  }
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_TRUE(keys_equal("abc", "abc"));
  EXPECT_FALSE(keys_equal("abc", "abd"));
  // Keys of different length are unequal, even when one begins with the other.
  EXPECT_FALSE(keys_equal("abc", "abcd"));
  EXPECT_FALSE(keys_equal("", "a"));
}

TEST(BridgeTest, ScriptBakesInTheKeyAsALiteral) {
  // The quote inside the key shows that it is inserted as an escaped literal and not pasted
  // between quotes.
  const std::string script = bridge_script("k\"ey", "del");
  EXPECT_NE(script.find(R"(const key = "k\"ey";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const deliveryKey = "del";)"), std::string::npos);
  // bridge_script replaces just the first occurrence of each placeholder, so using one twice in
  // the template would leave it behind and fail here.
  EXPECT_EQ(script.find("__KEY__"), std::string::npos);
  EXPECT_EQ(script.find("__DELIVERY_KEY__"), std::string::npos);
  // Page scripts cannot replace what the bridge uses to read and write.
  EXPECT_NE(script.find("const stringify = JSON.stringify;"), std::string::npos);
}

TEST(BridgeTest, Envelopes) {
  // "b" stays before "a": fields keep the order in which they were added and are not sorted by
  // name.
  EXPECT_EQ(ok_envelope(Json::object({{"b", 1}, {"a", 2}})), R"({"ok":true,"value":{"b":1,"a":2}})");
  EXPECT_EQ(ok_envelope(nullptr), R"({"ok":true,"value":null})");
  EXPECT_EQ(error_envelope("Command x not found"), R"({"ok":false,"error":"Command x not found"})");
}

}  // namespace
}  // namespace zedevared_uzo::shell
