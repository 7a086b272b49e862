/*
 * Runs clean_citations over tables of input and expected output, comparing whole strings, so the
 * blanks left around a removed marker or link count too. One test exercises the marker pass, the
 * next the link pass that takes its output, and the last the early return that skips both.
 */
#include "rag/citations.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::rag {
namespace {

TEST(CleanCitations, Markers) {
  const std::vector<CitationRef> two = {{1, std::nullopt}, {2, std::nullopt}};
  // The digit scan stops after four, so in "[12345]" it meets "5" instead of "]" and the text
  // stays, while "[9999]" parses as 9999 and goes.
  const std::pair<std::string, std::string> cases[] = {
      {"A [1] B [3] C", "A [1] B  C"},
      {"[002] and [0]", "[2] and "},
      {"[12345] [ 1] [1a] [١] [x]", "[12345] [ 1] [1a] [١] [x]"},
      {"end [2", "end [2"},
      {"[1][2][9999]", "[1][2]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_citations(in, two), out) << in;
}

TEST(CleanCitations, Links) {
  const std::vector<CitationRef> web = {{1, std::nullopt}, {2, "https://example.org/news/a"}};
  // "<" does not end a link, so a "<b>" straight after an address goes with it; a closing quote
  // does, which keeps the first "<b>".
  const std::pair<std::string, std::string> cases[] = {
      {"See https://example.org/news/a.", "See https://example.org/news/a."},
      {"Host https://example.org too", "Host https://example.org too"},
      {"Made up https://made.up/x and http://evil.test/y?z=1", "Made up  and "},
      {"(https://example.org/news/a) (https://made.up/x)", "(https://example.org/news/a) ()"},
      {"[the page](https://made.up/page)", "[the page]()"},
      {"رابط https://made.up/x، ثم https://example.org/news/a؛", "رابط ، ثم https://example.org/news/a؛"},
      {"\"https://made.up\"<b> https://made.up/x<b>", "\"\"<b> "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_citations(in, web), out) << in;

  // Scheme and host compare whole; then the path as a prefix.
  const std::vector<CitationRef> site = {{1, "https://example.org"}, {2, "https://news.test/a/b"}};
  // A bare-host url has an empty path, a prefix of any other, so it admits every page there; a
  // port or user part belongs to the compared authority.
  const std::pair<std::string, std::string> hosts[] = {
      {"See https://example.org.evil.test/login", "See "},
      {"See https://example.org@evil.test/login", "See "},
      {"See https://example.org:8443/x", "See "},
      {"See http://example.org/x", "See "},
      {"See https://evil.example.org/x", "See "},
      {"See https://example.org.", "See https://example.org."},
      {"See https://Example.ORG/any/page?q=1", "See https://Example.ORG/any/page?q=1"},
      {"See https://example.org?q=1", "See https://example.org?q=1"},
      {"See https://news.test/a and https://news.test/a/b/c", "See https://news.test/a and https://news.test/a/b/c"},
      {"See https://news.test/other", "See "},
  };
  for (const auto& [in, out] : hosts) EXPECT_EQ(clean_citations(in, site), out) << in;

  // Document sources only: every link goes.
  EXPECT_EQ(clean_citations("at https://example.org/news/a [1]", {{1, std::nullopt}}), "at  [1]");
}

TEST(CleanCitations, NoCitationsLeaveTheAnswerAlone) {
  // With no indexes or urls the passes would strip all three parts.
  const std::string answer = "[7] https://made.up/x [002]";
  EXPECT_EQ(clean_citations(answer, {}), answer);
}

}  // namespace
}  // namespace zedevared_uzo::rag
