#include "web_search/web_search.h"

#include <future>

#include "core/error_codes.h"
#include "core/log.h"
#include "core/text.h"
#include "web_search/engines.h"
#include "web_search/html_text.h"
#include "web_search/page_text.h"
#include "web_search/query_text.h"

namespace zedevared_uzo::web_search {

namespace {

constexpr size_t kQueryChars = 400;
constexpr size_t kPagesRead = 3;

// Reads the first pages side by side; each result keeps its place and takes
// the page text as its content when it says more than the snippet.
void read_pages(std::vector<SearchResult>& results, const FetchEnv& env, const CancellationToken* token) {
  const size_t m = std::min(kPagesRead, results.size());
  std::vector<std::future<std::optional<std::string>>> pages;
  for (size_t i = 0; i < m; ++i) {
    pages.push_back(std::async(std::launch::async,
                               [url = results[i].url, &env, token] { return fetch_page_text(url, env, token); }));
  }
  for (size_t i = 0; i < m; ++i) {
    auto text = pages[i].get();
    if (text && utf8_char_count(*text) > utf8_char_count(results[i].snippet)) results[i].content = std::move(*text);
  }
}

}  // namespace

Result<std::vector<SearchResult>> web_search(std::string_view query, const FetchEnv& env,
                                             const CancellationToken* token, const WebSearchConfig& config) {
  const std::string q = take_chars(collapse_whitespace(query), kQueryChars);
  if (q.empty()) return std::vector<SearchResult>{};
  const auto logger = log::get("zedevared_uzo::web_search");
  std::vector<SearchResult> results;
  auto first = brave_search(q, env, token, config);
  // A stop ends the search: the second engine is not asked.
  if (!first && first.error().is_coded(codes::kCancelled)) return fail(std::move(first.error()));
  if (!first) {
    logger->warn("brave search failed: {}", to_string(first.error()));
  } else if (!first->empty()) {
    logger->info("web search provider: brave ({})", first->size());
    results = std::move(*first);
  } else {
    logger->info("web search provider: duckduckgo");
  }
  if (results.empty()) results = RZ_TRY(duckduckgo_search(q, env, token, config));
  read_pages(results, env, token);
  return results;
}

}  // namespace zedevared_uzo::web_search
