#include "web_search/engines.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/stand_in_web.h"

namespace zedevared_uzo::web_search {
namespace {

using testing::FixtureResult;

std::vector<FixtureResult> fixture_results(int n) {
  std::vector<FixtureResult> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back({"Title " + std::to_string(i), "https://site" + std::to_string(i) + ".example/a?b=1",
                   "Snippet " + std::to_string(i)});
  }
  return out;
}

TEST(BravePage, ReadsResultsInPageOrder) {
  EXPECT_TRUE(parse_brave_page("<html>nothing</html>", "search.brave.com").empty());
  const auto seven = parse_brave_page(testing::brave_fixture(fixture_results(7)), "search.brave.com");
  ASSERT_EQ(seven.size(), 5u);
  EXPECT_EQ(seven[0].title, "Title 1");
  EXPECT_EQ(seven[0].url, "https://site1.example/a?b=1");
  EXPECT_EQ(seven[0].snippet, "Snippet 1");
  EXPECT_EQ(seven[4].content, "Snippet 5");
}

TEST(BravePage, EdgeCases) {
  const std::string own = "search.brave.com";
  auto one = [&](const std::string& before, const std::string& tag_rest, const std::string& after = "") {
    return parse_brave_page(before + "<div class=\"search-snippet-title\"" + tag_rest + after, own);
  };
  // The outside link stays when a later one points into the engine; of two
  // outside links the later wins.
  EXPECT_EQ(one("<a href=\"https://out.example/x\"><a href=\"https://cdn.search.brave.com/y\">", ">T</div>")[0].url,
            "https://out.example/x");
  EXPECT_EQ(one("<a href=\"https://a.example/\"><a href=\"https://b.example/\">", ">T</div>")[0].url,
            "https://b.example/");
  EXPECT_EQ(one("<a href=\"http://Plain.Example\">", ">T</div>")[0].url, "http://plain.example/");
  for (const char* bad : {"HTTPS://up.example/", "//rel.example/", "/path"}) {
    EXPECT_TRUE(one(std::string("<a href=\"") + bad + "\">", ">T</div>").empty()) << bad;
  }
  EXPECT_EQ(one("<a href=\"https://q.example/?a=1&amp;b=2\">", ">T</div>")[0].url, "https://q.example/?a=1&b=2");
  EXPECT_EQ(one("<a href=\"https://q.example/\">", " title=\"  Gold &amp; Silver  \">other</div>")[0].title,
            "Gold & Silver");
  EXPECT_TRUE(one("<a href=\"https://q.example/\">", "><b></b></div>").empty());
  EXPECT_EQ(one("<a href=\"https://q.example/\">", ">" + std::string(250, 't') + "</div>")[0].title,
            std::string(200, 't'));
  const auto no_snippet = one("<a href=\"https://q.example/\">", ">T</div>", "<p>text</p>");
  EXPECT_EQ(no_snippet[0].snippet, "");
  const auto long_snippet =
      one("<a href=\"https://q.example/\">", ">T</div>", "<div class=\"generic-snippet x\">" + std::string(700, 's'));
  EXPECT_EQ(long_snippet[0].snippet, std::string(500, 's'));
  // Duplicate links: one result.
  const std::string twice = "<a href=\"https://d.example/\"><div class=\"search-snippet-title\">A</div>";
  EXPECT_EQ(parse_brave_page(twice + twice, own).size(), 1u);
}

TEST(BravePage, CutsLandOnCharacterBoundaries) {
  std::string arabic;
  for (int i = 0; i < 3000; ++i) arabic += "\xd8\xb3";
  for (size_t shift = 0; shift < 2; ++shift) {
    const std::string page = std::string(shift, 'x') + arabic + "<a href=\"https://ar.example/\">" +
                             "<div class=\"search-snippet-title\">" + arabic + "<div class=\"generic-snippet\">" +
                             arabic;
    const auto r = parse_brave_page(page, "search.brave.com");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_valid_utf8(r[0].title + r[0].snippet));
  }
}

TEST(DuckDuckGoPage, ReadsBlocks) {
  const auto results = parse_duckduckgo_page(testing::duckduckgo_fixture(fixture_results(8)), "duckduckgo.com");
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].url, "https://site1.example/a?b=1");
  EXPECT_EQ(results[0].title, "Title 1");
  EXPECT_EQ(results[0].snippet, "Snippet 1");
  auto block = [](const std::string& cls, const std::string& href, const std::string& title = "T") {
    return "<div class=\"" + cls + "\"><a class=\"result__a\" href=\"" + href + "\">" + title + "</a></div>";
  };
  const std::string own = "duckduckgo.com";
  EXPECT_TRUE(parse_duckduckgo_page(block("result sponsored", "https://a.example/"), own).empty());
  EXPECT_TRUE(parse_duckduckgo_page(block("result results_links result--ad", "https://a.example/"), own).empty());
  EXPECT_EQ(parse_duckduckgo_page(block("result", "//out.example/p"), own)[0].url, "https://out.example/p");
  EXPECT_TRUE(
      parse_duckduckgo_page(block("result", "//duckduckgo.com/l/?uddg=https%3A%2F%2Fduckduckgo.com%2Fx"), own).empty());
  EXPECT_TRUE(parse_duckduckgo_page(block("result", "https://a.example/", ""), own).empty());
  const auto dup = block("result", "https://a.example/") + block("result", "https://a.example/");
  EXPECT_EQ(parse_duckduckgo_page(dup, own).size(), 1u);
  EXPECT_EQ(parse_duckduckgo_page(block("result", "https://a.example/"), own)[0].content, "");
}

TEST(DuckDuckGoPage, Helpers) {
  EXPECT_EQ(percent_decode("%41%e2%9c%93%4g%+1%\xc3\xa9+"), "A\xe2\x9c\x93%4g%+1%\xc3\xa9+");
  EXPECT_FALSE(class_element_text("<a class=x-result__a>t</a>", "result__a"));
  const auto after_closing = class_element_text("</a result__a ><b class=\"result__a\">t</b>", "result__a");
  ASSERT_TRUE(after_closing);
  EXPECT_EQ(after_closing->inner, "t");
  EXPECT_EQ(class_element_text("<div class=\"c\">a<div>b</div>c</div>", "c")->inner, "a<div>b");
  EXPECT_EQ(attribute_value("<a data-href=\"one\" href=\"two\">", "href"), "one");
  EXPECT_EQ(attribute_value("<a href='x'>", "href"), "x");
  EXPECT_EQ(attribute_value("<a href=\"x>", "href"), std::nullopt);
  for (const char* yes : {"https://a.example/", "HTTP://a.example/"})
    EXPECT_TRUE(is_result_link(yes, "duckduckgo.com"));
  for (const char* no : {"/rel", "//a.example/", "https://duckduckgo.com/x", "https://www.duckduckgo.com/"}) {
    EXPECT_FALSE(is_result_link(no, "duckduckgo.com")) << no;
  }
  using Form = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(duckduckgo_form("Latest iPhone price"), (Form{{"q", "Latest iPhone price"}, {"df", "y"}}));
  EXPECT_EQ(duckduckgo_form("سعر الذهب"), (Form{{"q", "سعر الذهب"}}));
  EXPECT_EQ(duckduckgo_form("currently open pharmacies").size(), 2u);
}

class WebSearchDriverTest : public ::testing::Test {
 protected:
  testing::StandInWeb web_;
  Result<std::vector<SearchResult>> search(std::string_view q) {
    return web_search(q, web_.env(), nullptr, web_.config());
  }
  static std::string page_of(size_t chars) { return "<article>" + std::string(chars, 'p') + "</article>"; }
};

TEST_F(WebSearchDriverTest, FirstEngineAndPages) {
  auto results = fixture_results(5);
  for (int i = 0; i < 5; ++i) results[i].url = "http://pages.example/p/" + std::to_string(i + 1);
  web_.set_brave({200, "text/html", testing::brave_fixture(results)});
  web_.set_page("/p/1", {200, "text/html", page_of(1000)});
  web_.set_page("/p/2", {200, "application/pdf", page_of(1000)});
  // p/3 is missing (404): keeps its snippet.
  const auto found = search("  gold \t price ");
  ASSERT_TRUE(found) << to_string(found.error());
  ASSERT_EQ(found->size(), 5u);
  EXPECT_EQ((*found)[0].content, std::string(1000, 'p'));
  EXPECT_EQ((*found)[1].content, "Snippet 2");
  EXPECT_EQ((*found)[2].content, "Snippet 3");
  const auto requests = web_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], "GET /search?q=gold+price&source=web");
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /p/4"), 0);
  EXPECT_EQ(web_.canary_connections(), 0);
}

TEST_F(WebSearchDriverTest, FallsBackToTheSecondEngine) {
  web_.set_brave({500, "text/html", "down"});
  web_.set_duckduckgo({200, "text/html", testing::duckduckgo_fixture(fixture_results(2))});
  auto found = search("latest gold");
  ASSERT_TRUE(found) << to_string(found.error());
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(web_.requests()[1], "POST /html/ q=latest+gold&df=y");
  web_.set_duckduckgo({500, "text/html", "down"});
  found = search("gold");
  ASSERT_FALSE(found);
  EXPECT_EQ(to_string(found.error()), "web search blocked: malformed");
  EXPECT_TRUE(search("   ")->empty());
}

}  // namespace
}  // namespace zedevared_uzo::web_search
