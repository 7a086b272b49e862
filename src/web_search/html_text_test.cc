#include "web_search/html_text.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "web_search/engines.h"
#include "web_search/page_text.h"

namespace zedevared_uzo::web_search {
namespace {

TEST(HtmlText, RemoveAndFindElements) {
  EXPECT_EQ(remove_elements("a<SCRIPT type=x>bad()</ScRiPt>b", "script"), "ab");
  EXPECT_EQ(remove_elements("a<script>never closed", "script"), "a<script>never closed");
  EXPECT_EQ(remove_elements("a<script>1<script>2</script>3</script>b", "script"), "a3</script>b");
  EXPECT_EQ(remove_elements("<scripts>x</script>y", "script"), "y");
  EXPECT_EQ(find_element("x<article class=\"a\">inner <b>t</b></article>", "article"), "inner <b>t</b>");
  EXPECT_EQ(find_element("x<article class=\"a\" no end", "article"), std::nullopt);
  EXPECT_EQ(find_element("x<article>never closed", "article"), std::nullopt);
  EXPECT_EQ(find_element("<mainframe>m</main>", "main"), "m");
}

TEST(HtmlText, HtmlToText) {
  EXPECT_EQ(html_to_text("<p>Hello ,  world <b>bold</b> !</p>"), "Hello, world bold!");
  EXPECT_EQ(html_to_text("a < b and c > d"), "a d");
  EXPECT_EQ(html_to_text(""), "");
  EXPECT_EQ(html_to_text("&lt;b&gt;x&lt;/b&gt;"), "<b>x</b>");
  EXPECT_EQ(html_to_text("( a )\u00a0\u3000b"), "( a) b");
}

TEST(HtmlText, DecodeEntities) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"&#x41;&#66;&#x1F600;", "AB\U0001F600"},
      {"&#xD800;", "&#xD800;"},
      {"a&b", "a&b"},
      {"&AMP;&Lt;", "&AMP;&Lt;"},
      {"&nbsp;", " "},
      {"& word;", "& word;"},
      {"&amp;lt;", "&lt;"},
      {"&#+65;&#x+41;&#-65;", "AA&#-65;"},
      {"&#x0000000041;&#4294967296;&#x110000;", "A&#4294967296;&#x110000;"},
      {"&&amp;;", "&&;"},
      {"&#39;&apos;&quot;", "''\""},
      {"&a&amp;", "&a&"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_entities(in), out) << in;
}

// Remote pages built to make a careless reader slow or broken: each must give
// valid UTF-8 within the limits.
TEST(HtmlText, HostilePages) {
  std::string invalid = "<article>";
  for (int i = 0; i < 1000; ++i) invalid += "caf\xc3\xa9 \xff\xfe \xe2\x82 ";
  invalid += "</article>";
  const std::string pages[] = {
      std::string(400'000, '&') + ";",
      [] {
        std::string s;
        for (int i = 0; i < 20'000; ++i) s += "<script></script>";
        return s + std::string(200, 'w');
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 100'000; ++i) s += "search-snippet-title";
        return s;
      }(),
      "<div title=\"" + std::string(1'000'000, 'a') + "\">x</div>",
      std::string(100'000 * 5, '<') + std::string(100'000 * 5, '>'),
      [] {
        std::string s;
        for (int i = 0; i < 100'000; ++i) s += "<div>";
        return s;
      }(),
      utf8_lossy(invalid),
  };
  for (const auto& page : pages) {
    const std::string text = html_to_text(page);
    EXPECT_TRUE(is_valid_utf8(text));
    const auto readable = page_text(page);
    if (readable) {
      EXPECT_TRUE(is_valid_utf8(*readable));
      EXPECT_LE(utf8_char_count(*readable), 1'400u);
    }
    for (const auto& r : parse_brave_page(page, "search.brave.com")) EXPECT_TRUE(is_valid_utf8(r.title + r.snippet));
    EXPECT_LE(parse_duckduckgo_page(page, "duckduckgo.com").size(), 5u);
  }
  EXPECT_EQ(decode_entities(std::string(400'000, '&') + ";"), std::string(400'000, '&') + ";");
}

TEST(PageText, RegionsAndLimits) {
  const std::string article(500, 'a');
  const std::string words = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "word" + std::to_string(i % 10) + " ";
    return s;
  }();
  EXPECT_EQ(page_text("<nav>menu</nav><article>" + article + "</article><footer>foot</footer>"), article);
  const auto whole = page_text("<nav>menu " + std::string(100, 'n') + "</nav><article>short</article>");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "menu " + std::string(100, 'n') + " short");
  const auto cleaned =
      page_text("<script>evil()</script><style>x{}</style><noscript>ns</noscript><p>" + words + "</p>");
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->find("evil"), std::string::npos);
  EXPECT_EQ(cleaned->find("ns"), std::string::npos);
  EXPECT_EQ(utf8_char_count(*page_text(std::string(3000, 'b'))), 1'400u);
  EXPECT_EQ(page_text(std::string(79, 'c')), std::nullopt);
  EXPECT_EQ(page_text(std::string(80, 'c')), std::string(80, 'c'));
  const std::string arabic = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "\xd8\xb3";
    return s;
  }();
  EXPECT_EQ(utf8_char_count(*page_text(arabic)), 1'400u);
  const std::string pdf = "application/pdf", html = "text/html; charset=utf-8", plain = "TEXT/PLAIN";
  EXPECT_FALSE(is_text_content_type(&pdf));
  EXPECT_TRUE(is_text_content_type(&html));
  EXPECT_TRUE(is_text_content_type(&plain));
  EXPECT_TRUE(is_text_content_type(nullptr));
}

}  // namespace
}  // namespace zedevared_uzo::web_search
