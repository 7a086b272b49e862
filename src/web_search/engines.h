#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancellation.h"
#include "core/result.h"
#include "web_search/fetch_env.h"
#include "web_search/web_search.h"

namespace zedevared_uzo::web_search {

// The first engine: its result page for the query, read by parse_brave_page.
// A cancelled token ends it with the coded error "cancelled".
Result<std::vector<SearchResult>> brave_search(std::string_view query, const FetchEnv& env,
                                               const CancellationToken* token, const WebSearchConfig& config);
// The second engine: its form endpoint, read by parse_duckduckgo_page.
Result<std::vector<SearchResult>> duckduckgo_search(std::string_view query, const FetchEnv& env,
                                                    const CancellationToken* token, const WebSearchConfig& config);

// Up to five results of a page of each engine, in page order. `own_host` is
// the engine's own host, whose links are never results. The first engine's
// reader runs in time linear in the page, whatever its markup, and stops
// between two title markers once `token` is cancelled (with the results
// found so far).
std::vector<SearchResult> parse_brave_page(std::string_view page, std::string_view own_host,
                                           const CancellationToken* token = nullptr);
std::vector<SearchResult> parse_duckduckgo_page(std::string_view page, std::string_view own_host);

// The second engine's form for a query: q, and df=y when it asks for recent
// results.
std::vector<std::pair<std::string, std::string>> duckduckgo_form(std::string_view query);

// The element carrying class `name`: its opening tag and its inner text,
// both slices of html.
struct ClassElement {
  std::string_view tag;
  std::string_view inner;
};
std::optional<ClassElement> class_element_text(std::string_view html, std::string_view name);

// The raw value of an attribute in a tag's text (between quotation marks,
// else between apostrophes).
std::optional<std::string_view> attribute_value(std::string_view tag, std::string_view name);

// Whether a link can stand as a result of the engine whose own host is given.
bool is_result_link(std::string_view link, std::string_view own_host);

// Percent escapes decoded; "+" and malformed escapes kept.
std::string percent_decode(std::string_view text);

}  // namespace zedevared_uzo::web_search
