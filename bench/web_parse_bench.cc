// Parse time of web pages from remote servers: a 2 MB result page of each
// search engine and the hostile pages (what a careless reader would take
// quadratic time on), each beside a plain scan of the same bytes (counting
// "<" characters). The readers run in linear time: the ratio to the scan is
// their constant factor, not a power of the page size.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/stand_in_web.h"
#include "web_search/engines.h"
#include "web_search/html_text.h"
#include "web_search/page_text.h"

namespace {

using namespace zedevared_uzo;
using namespace zedevared_uzo::bench;

constexpr size_t kPageBytes = 2'000'000;
constexpr int kRuns = 5;

// Markup that is no result: navigation, scripts, styles, entities.
std::string filler(size_t bytes) {
  const std::string block =
      "<div class=\"nav\"><span>Gold &amp; silver &#8212; news</span><script>var a = 1 < 2;</script>"
      "<style>.x{color:red}</style><a href=\"/settings\">settings</a></div>\n";
  std::string out;
  while (out.size() < bytes) out += block;
  return out;
}

// A result page of `bytes`: results with filler between them.
std::string engine_page(const std::function<std::string(const std::vector<testing::FixtureResult>&)>& fixture) {
  std::vector<testing::FixtureResult> results;
  for (int i = 1; i <= 10; ++i) {
    results.push_back({"Result title " + std::to_string(i), "https://site" + std::to_string(i) + ".example/page",
                       "A snippet of the result with some words &amp; an entity " + std::to_string(i)});
  }
  std::string page;
  for (const auto& r : results) page += filler(kPageBytes / 12) + fixture({r});
  return page + filler(kPageBytes - std::min(kPageBytes, page.size()));
}

std::vector<std::pair<std::string, std::string>> hostile_pages() {
  std::string scripts, titles, nested, invalid = "<article>";
  for (int i = 0; i < 20'000; ++i) scripts += "<script></script>";
  for (int i = 0; i < 100'000; ++i) titles += "<div class=\"search-snippet-title\">";
  for (int i = 0; i < 100'000; ++i) nested += "<div>";
  while (invalid.size() < 1'000'000) invalid += "caf\xc3\xa9 \xff\xfe \xe2\x82 ";
  return {
      {"400 kB of & then ;", std::string(400'000, '&') + ";"},
      {"20,000 empty scripts", scripts + std::string(200, 'w')},
      {"100,000 title markers", titles},
      {"1 MB attribute", "<div title=\"" + std::string(1'000'000, 'a') + "\">x</div>"},
      {"100,000 nested tags", nested},
      {"invalid UTF-8", invalid + "</article>"},
      {"2 MB of linked markers in one tag", testing::brave_shared_tag_page(2'000'000)},
      {"1 MB of linked markers, one </div>", testing::brave_long_title_page(1'000'000)},
      {"2 MB of unclosed tags, one >", testing::brave_unclosed_tags_page(2'000'000)},
  };
}

// The best of kRuns, in milliseconds.
double best_ms(const std::function<size_t()>& work) {
  double best = 1e300;
  size_t sink = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    sink += work();
    best = std::min(best, seconds_since(start) * 1000);
  }
  if (sink == 42) std::printf(" ");
  return best;
}

double scan_ms(const std::string& page) {
  return best_ms([&] { return static_cast<size_t>(std::count(page.begin(), page.end(), '<')); });
}

void row(const std::string& name, const std::string& page, const std::function<size_t()>& work) {
  const double parse = best_ms(work);
  const double scan = scan_ms(page);
  std::printf("%-48s %9zu %10.2f %10.3f %8.1fx\n", name.c_str(), page.size(), parse, scan, parse / scan);
}

}  // namespace

int main() {
  std::printf("%-48s %9s %10s %10s %9s\n", "page", "bytes", "parse ms", "scan ms", "ratio");
  const std::string brave = engine_page(testing::brave_fixture);
  row("first engine, 2 MB result page", brave,
      [&] { return web_search::parse_brave_page(brave, "search.brave.com").size(); });
  const std::string duck = engine_page(testing::duckduckgo_fixture);
  row("second engine, 2 MB result page", duck,
      [&] { return web_search::parse_duckduckgo_page(duck, "duckduckgo.com").size(); });
  row("result page text, 2 MB", brave, [&] { return web_search::page_text(brave).value_or("").size(); });
  for (const auto& [name, page] : hostile_pages()) {
    row(name + ": page text", page,
        [&] { return web_search::page_text(page).value_or("").size() + web_search::html_to_text(page).size(); });
    row(name + ": both engines", page, [&] {
      return web_search::parse_brave_page(page, "search.brave.com").size() +
             web_search::parse_duckduckgo_page(page, "duckduckgo.com").size();
    });
  }
  return 0;
}
