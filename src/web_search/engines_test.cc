#include "web_search/engines.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/text.h"
#include "support/log_capture.h"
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

// Seven results go in and five come out, so the parser caps the list at five. Until a page is
// fetched, content holds the snippet, as the last element shows.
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
  // Builds a page with one title marker. The div tag is still open when tag_rest begins, so each
  // caller supplies the closing ">" itself and can put further attributes, such as title, before
  // it.
  auto one = [&](const std::string& before, const std::string& tag_rest, const std::string& after = "") {
    return parse_brave_page(before + "<div class=\"search-snippet-title\"" + tag_rest + after, own);
  };
  // The outside link stays when a later one points into the engine; of two
  // outside links the later wins.
  EXPECT_EQ(one("<a href=\"https://out.example/x\"><a href=\"https://cdn.search.brave.com/y\">", ">T</div>")[0].url,
            "https://out.example/x");
  EXPECT_EQ(one("<a href=\"https://a.example/\"><a href=\"https://b.example/\">", ">T</div>")[0].url,
            "https://b.example/");
  // Plain http links count too; the host is lowercased and an empty path becomes "/".
  EXPECT_EQ(one("<a href=\"http://Plain.Example\">", ">T</div>")[0].url, "http://plain.example/");
  // The href has to begin with a lowercase scheme here: an uppercase one, a protocol-relative link
  // and a bare path all give no result.
  for (const char* bad : {"HTTPS://up.example/", "//rel.example/", "/path"}) {
    EXPECT_TRUE(one(std::string("<a href=\"") + bad + "\">", ">T</div>").empty()) << bad;
  }
  EXPECT_EQ(one("<a href=\"https://q.example/?a=1&amp;b=2\">", ">T</div>")[0].url, "https://q.example/?a=1&b=2");
  // A title attribute on the marker's tag wins over the element's text ("other"), and it is
  // trimmed and entity-decoded like any title.
  EXPECT_EQ(one("<a href=\"https://q.example/\">", " title=\"  Gold &amp; Silver  \">other</div>")[0].title,
            "Gold & Silver");
  // A title element that holds only markup yields no title, and a link without a title is dropped.
  EXPECT_TRUE(one("<a href=\"https://q.example/\">", "><b></b></div>").empty());
  // Titles are cut at 200 characters.
  EXPECT_EQ(one("<a href=\"https://q.example/\">", ">" + std::string(250, 't') + "</div>")[0].title,
            std::string(200, 't'));
  // Only a generic-snippet element supplies the snippet. Other text after the title is ignored,
  // and the result is kept with an empty snippet.
  const auto no_snippet = one("<a href=\"https://q.example/\">", ">T</div>", "<p>text</p>");
  EXPECT_EQ(no_snippet[0].snippet, "");
  // The snippet's div is never closed, yet its text is still read to the end of the page and then
  // cut at 500 characters.
  const auto long_snippet =
      one("<a href=\"https://q.example/\">", ">T</div>", "<div class=\"generic-snippet x\">" + std::string(700, 's'));
  EXPECT_EQ(long_snippet[0].snippet, std::string(500, 's'));
  // Duplicate links: one result.
  const std::string twice = "<a href=\"https://d.example/\"><div class=\"search-snippet-title\">A</div>";
  EXPECT_EQ(parse_brave_page(twice + twice, own).size(), 1u);
}

// Each letter in this text takes two bytes, so a cut made at a fixed byte offset would split a
// letter for one of the two shifts: with no "x" in front letters start at even offsets, with one
// they start at odd offsets. Three thousand letters make title and snippet both longer than their
// limits.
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

// Markers that share one tag share its title; a title region ends at the
// next marker, so markup-only regions before it give no title.
TEST(BravePage, MarkersThatShareATagOrARegion) {
  const std::string own = "search.brave.com";
  // Three markers sit in one tag, and each takes the link nearest before it: a, then b, then a
  // again. The third repeats the first and is dropped, so two results remain.
  const auto shared = parse_brave_page(
      "<div title=\"Shared\" href=\"https://a.example/\" search-snippet-title href=\"https://b.example/\" "
      "search-snippet-title href=\"https://a.example/\" search-snippet-title>text</div>",
      own);
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[0].url, "https://a.example/");
  EXPECT_EQ(shared[1].url, "https://b.example/");
  EXPECT_EQ(shared[1].title, "Shared");
  // The first marker's region holds only an empty b element and stops at the second marker, so
  // a.example does not borrow the title "Second".
  const auto regions = parse_brave_page(
      "<a href=\"https://a.example/\"><div class=\"search-snippet-title\"><b></b>"
      "<a href=\"https://b.example/\"><div class=\"search-snippet-title\">Second</div>",
      own);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].url, "https://b.example/");
  EXPECT_EQ(regions[0].title, "Second");
  // The hostile pages hold no result (and are read in linear time: see the
  // parse bench).
  EXPECT_TRUE(parse_brave_page(testing::brave_shared_tag_page(100'000), own).empty());
  EXPECT_TRUE(parse_brave_page(testing::brave_long_title_page(100'000), own).empty());
  EXPECT_TRUE(parse_brave_page(testing::brave_unclosed_tags_page(100'000), own).empty());
  // A tag ends where the next one begins: a marker whose tag meets a "<"
  // before its ">" takes nothing from the tag after it.
  EXPECT_TRUE(parse_brave_page("<a href=\"https://a.example/\"><div class=\"search-snippet-title\" "
                               "<b title=\"Other\">text</b></div>",
                               own)
                  .empty());
}

// The same page is read twice with the same token. The first reading yields all five results,
// which shows that the empty second list comes from the cancelled token and not from the page.
TEST(BravePage, ACancelledTokenStopsTheReading) {
  const std::string page = testing::brave_fixture(fixture_results(5));
  CancellationToken token;
  EXPECT_EQ(parse_brave_page(page, "search.brave.com", &token).size(), 5u);
  token.cancel();
  EXPECT_TRUE(parse_brave_page(page, "search.brave.com", &token).empty());
}

// Result links are stored as the URL standard serialises them.
TEST(BravePage, LinksAreNormalisedAsTheUrlStandardDoes) {
  const std::string own = "search.brave.com";
  struct Case {
    const char* href;
    const char* url;  // "" when the link is no result
  };
  const Case cases[] = {
      {"https://a.example/two words", "https://a.example/two%20words"},
      {"https://a.example/\xd8\xb3\xd8\xb9\xd8\xb1?q=\xd8\xb0\xd9\x87\xd8\xa8 x",
       "https://a.example/%D8%B3%D8%B9%D8%B1?q=%D8%B0%D9%87%D8%A8%20x"},
      {"https://\xd9\x85\xd8\xab\xd8\xa7\xd9\x84.example/", "https://xn--mgbh0fb.example/"},
      {"https://B\xc3\xbc" "cher.Example:443/a/./b/../c", "https://xn--bcher-kva.example/a/c"},
      {"http://%41.example\\p\\q#f g", "http://a.example/p/q#f%20g"},
      {"http://0x7f.1:80/", "http://127.0.0.1/"},
      {"http://[0:0::1]:8080", "http://[::1]:8080/"},
      {"https://SEARCH.Brave.com/x", ""},
      {"https://a.example:99999/", ""},
      {"https://exa mple.com/", ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_brave_page(
        std::string("<a href=\"") + c.href + "\"><div class=\"search-snippet-title\">T</div>", own);
    if (*c.url == '\0') {
      EXPECT_TRUE(r.empty()) << c.href;
    } else {
      ASSERT_EQ(r.size(), 1u) << c.href;
      EXPECT_EQ(r[0].url, c.url) << c.href;
    }
  }
}

TEST(DuckDuckGoPage, ReadsBlocks) {
  // Eight blocks go in and five results come out, the same cap as for the other engine.
  const auto results = parse_duckduckgo_page(testing::duckduckgo_fixture(fixture_results(8)), "duckduckgo.com");
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].url, "https://site1.example/a?b=1");
  EXPECT_EQ(results[0].title, "Title 1");
  EXPECT_EQ(results[0].snippet, "Snippet 1");
  // One result block; cls is the whole class attribute, so a test can add the classes that mark an
  // advertisement.
  auto block = [](const std::string& cls, const std::string& href, const std::string& title = "T") {
    return "<div class=\"" + cls + "\"><a class=\"result__a\" href=\"" + href + "\">" + title + "</a></div>";
  };
  const std::string own = "duckduckgo.com";
  // A block whose classes include sponsored or result--ad is skipped, even though its link and
  // title would do.
  EXPECT_TRUE(parse_duckduckgo_page(block("result sponsored", "https://a.example/"), own).empty());
  EXPECT_TRUE(parse_duckduckgo_page(block("result results_links result--ad", "https://a.example/"), own).empty());
  // A protocol-relative link is completed with https here, unlike in the other parser, which drops
  // it.
  EXPECT_EQ(parse_duckduckgo_page(block("result", "//out.example/p"), own)[0].url, "https://out.example/p");
  // The engine's redirect link is unwrapped through its uddg parameter. The decoded target is
  // again the engine's own host, so the block gives no result.
  EXPECT_TRUE(
      parse_duckduckgo_page(block("result", "//duckduckgo.com/l/?uddg=https%3A%2F%2Fduckduckgo.com%2Fx"), own).empty());
  EXPECT_TRUE(parse_duckduckgo_page(block("result", "https://a.example/", ""), own).empty());
  const auto dup = block("result", "https://a.example/") + block("result", "https://a.example/");
  EXPECT_EQ(parse_duckduckgo_page(dup, own).size(), 1u);
  // Without a snippet element the result is still kept, with empty content.
  EXPECT_EQ(parse_duckduckgo_page(block("result", "https://a.example/"), own)[0].content, "");
}

TEST(DuckDuckGoPage, Helpers) {
  // Only a "%" followed by two hex digits is decoded, so "%4g", "%+1" and a "%" before a non-ASCII
  // byte stay as they are. A "+" also stays: this is not form decoding.
  EXPECT_EQ(percent_decode("%41%e2%9c%93%4g%+1%\xc3\xa9+"), "A\xe2\x9c\x93%4g%+1%\xc3\xa9+");
  // The class has to match as a whole name; being the tail of a longer one is not enough.
  EXPECT_FALSE(class_element_text("<a class=x-result__a>t</a>", "result__a"));
  // The closing tag carries the class name as well, but only an opening tag can start an element,
  // so the b element is found.
  const auto after_closing = class_element_text("</a result__a ><b class=\"result__a\">t</b>", "result__a");
  ASSERT_TRUE(after_closing);
  EXPECT_EQ(after_closing->inner, "t");
  // Nested elements are not counted: the inner text ends at the first closing tag of the same
  // name, which gives "a<div>b".
  EXPECT_EQ(class_element_text("<div class=\"c\">a<div>b</div>c</div>", "c")->inner, "a<div>b");
  // The name is matched as text, so "href" is also found at the end of data-href and the first hit
  // wins.
  EXPECT_EQ(attribute_value("<a data-href=\"one\" href=\"two\">", "href"), "one");
  EXPECT_EQ(attribute_value("<a href='x'>", "href"), "x");
  // A value whose quote never closes counts as no value, which is distinct from an empty one.
  EXPECT_EQ(attribute_value("<a href=\"x>", "href"), std::nullopt);
  // The scheme is compared without regard to case, and the engine's subdomains count as the engine
  // itself, so a www link to it is refused.
  for (const char* yes : {"https://a.example/", "HTTP://a.example/"})
    EXPECT_TRUE(is_result_link(yes, "duckduckgo.com"));
  for (const char* no : {"/rel", "//a.example/", "https://duckduckgo.com/x", "https://www.duckduckgo.com/"}) {
    EXPECT_FALSE(is_result_link(no, "duckduckgo.com")) << no;
  }
  using Form = std::vector<std::pair<std::string, std::string>>;
  // A query with a word such as "latest" or "currently", in any case, gets the extra df field;
  // other queries send q alone.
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
  // The body is long enough to replace the snippet, but its content type is not accepted, so the
  // second result keeps its snippet.
  web_.set_page("/p/2", {200, "application/pdf", page_of(1000)});
  // p/3 is missing (404): keeps its snippet.
  const auto found = search("  gold \t price ");
  ASSERT_TRUE(found) << to_string(found.error());
  ASSERT_EQ(found->size(), 5u);
  EXPECT_EQ((*found)[0].content, std::string(1000, 'p'));
  EXPECT_EQ((*found)[1].content, "Snippet 2");
  EXPECT_EQ((*found)[2].content, "Snippet 3");
  const auto requests = web_.requests();
  // One search request plus three page requests: only the first three results have their pages
  // fetched, so /p/4 is never asked for.
  ASSERT_EQ(requests.size(), 4u);
  // Runs of whitespace, tabs included, shrink to one space and the ends are trimmed before the
  // query is encoded.
  EXPECT_EQ(requests[0], "GET /search?q=gold+price&source=web");
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /p/4"), 0);
  EXPECT_EQ(web_.canary_connections(), 0);
}

// The driver's branches, each with the log lines it writes.
TEST_F(WebSearchDriverTest, BranchesAndTheirLogLines) {
  const std::string brave_line = "[zedevared_uzo::web_search] [info] web search provider: brave (2)";
  const std::string empty_line = "[zedevared_uzo::web_search] [info] web search provider: duckduckgo";
  // The word "malformed" is what fetch_error_text gives for kMalformed, the error fetch_text
  // returns for a 500 reply. Changing either changes this line.
  const std::string failed_line =
      "[zedevared_uzo::web_search] [warning] brave search failed: web search blocked: malformed";
  auto two = fixture_results(2);
  two[0].url = "http://pages.example/p/1";
  two[1].url = "http://pages.example/p/2";
  // Equal is not more: a page text as long as the snippet leaves the snippet.
  two[0].snippet = std::string(300, 's');
  two[1].snippet = std::string(300, 's');
  web_.set_page("/p/1", {200, "text/html", page_of(300)});
  web_.set_page("/p/2", {200, "text/html", page_of(301)});
  {
    // Each step has its own capture, so lines written by an earlier search cannot satisfy or spoil
    // its checks.
    testing::LogCapture log;
    web_.set_brave({200, "text/html", testing::brave_fixture(two)});
    const auto found = search("gold");
    ASSERT_TRUE(found) << to_string(found.error());
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].content, std::string(300, 's'));
    EXPECT_EQ((*found)[1].content, std::string(301, 'p'));
    EXPECT_NE(log.text().find(brave_line), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(empty_line), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("brave search failed"), std::string::npos) << log.text();
    EXPECT_EQ(web_.requests().size(), 3u);  // no second engine
  }
  // The first engine answers nothing: the second engine's results.
  web_.set_brave({200, "text/html", testing::brave_fixture({})});
  web_.set_duckduckgo({200, "text/html", testing::duckduckgo_fixture(two)});
  {
    testing::LogCapture log;
    const size_t before = web_.requests().size();
    const auto found = search("gold");
    ASSERT_TRUE(found) << to_string(found.error());
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].url, "http://pages.example/p/1");
    EXPECT_NE(log.text().find(empty_line), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("brave search failed"), std::string::npos) << log.text();
    const auto requests = web_.requests();
    // Four more requests: both engines, then the two result pages. The second engine's POST comes
    // directly after the first engine's GET.
    ASSERT_EQ(requests.size(), before + 4);
    EXPECT_EQ(requests[before + 1], "POST /html/ q=gold");
  }
  // Both engines answer nothing: an empty list and no page request.
  web_.set_duckduckgo({200, "text/html", testing::duckduckgo_fixture({})});
  {
    testing::LogCapture log;
    const size_t before = web_.requests().size();
    const auto found = search("gold");
    ASSERT_TRUE(found) << to_string(found.error());
    EXPECT_TRUE(found->empty());
    // Both engines were asked and no page was fetched, so the count grows by exactly two.
    EXPECT_EQ(web_.requests().size(), before + 2);
  }
  // The first engine fails: the warn line, and no provider line.
  web_.set_brave({500, "text/html", "down"});
  web_.set_duckduckgo({200, "text/html", testing::duckduckgo_fixture(fixture_results(1))});
  {
    testing::LogCapture log;
    ASSERT_TRUE(search("gold"));
    EXPECT_NE(log.text().find(failed_line), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("web search provider"), std::string::npos) << log.text();
  }
}

// A stop while the first engine's page is being read ends the search at
// once, whatever the page: the reader checks the stop between markers.
TEST_F(WebSearchDriverTest, AStopDuringTheFirstEnginesParseEndsTheSearch) {
  for (const auto& page : {testing::brave_shared_tag_page(1'900'000), testing::brave_long_title_page(1'900'000)}) {
    web_.set_brave({200, "text/html", page});
    // Should the page be read before the stop, the second engine holds the
    // search instead, until the stop.
    web_.set_duckduckgo({200, "text/html", "", std::chrono::seconds(30)});
    CancellationToken token;
    const size_t before = web_.requests().size();
    // The lambda holds the token and the fixture by reference, so found.get() has to return before
    // this loop pass ends and the token is destroyed.
    auto found = std::async(std::launch::async, [&] { return web_search("gold", web_.env(), &token, web_.config()); });
    while (web_.requests().size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A recorded request only shows that the engine was asked. The short wait gives the large page
    // time to arrive and its reading time to begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The clock is read before cancel(), so the two-second bound also covers the time the cancel
    // call itself takes. It lies far below the second engine's 30-second delay.
    const auto stopped = std::chrono::steady_clock::now();
    token.cancel();
    const auto answer = found.get();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
    // A stopped search reports an error, not an empty list, so callers can tell it from a search
    // that found nothing.
    EXPECT_FALSE(answer);
  }
}

TEST_F(WebSearchDriverTest, FallsBackToTheSecondEngine) {
  web_.set_brave({500, "text/html", "down"});
  web_.set_duckduckgo({200, "text/html", testing::duckduckgo_fixture(fixture_results(2))});
  auto found = search("latest gold");
  ASSERT_TRUE(found) << to_string(found.error());
  EXPECT_EQ(found->size(), 2u);
  // Index 0 is the failed request to the first engine. The word "latest" adds df=y to the form.
  EXPECT_EQ(web_.requests()[1], "POST /html/ q=latest+gold&df=y");
  web_.set_duckduckgo({500, "text/html", "down"});
  found = search("gold");
  // The first engine still answers 500, so now both fail. Only then does the caller see an error.
  ASSERT_FALSE(found);
  EXPECT_EQ(to_string(found.error()), "web search blocked: malformed");
  // Both engines are still set to fail, so an empty success shows that a blank query is answered
  // without asking them.
  EXPECT_TRUE(search("   ")->empty());
}

}  // namespace
}  // namespace zedevared_uzo::web_search
