#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.h"
#include "core/result.h"
#include "web_search/fetch_env.h"
#include "web_search/search_result.h"

namespace zedevared_uzo::web_search {

// Where the two engines live. The second engine's form endpoint and its own
// host (the one its result links point into) may differ.
struct WebSearchConfig {
  std::string brave_host = "search.brave.com";
  std::string duckduckgo_endpoint_host = "html.duckduckgo.com";
  std::string duckduckgo_own_host = "duckduckgo.com";
};

// Up to five results for the query: the first engine, the second when the
// first fails or finds nothing, then the first three result pages read side
// by side. Fails only when the second engine was asked and failed, or with
// the coded error "cancelled" when a stop ended the first engine's search.
Result<std::vector<SearchResult>> web_search(std::string_view query, const FetchEnv& env,
                                             const CancellationToken* token,
                                             const WebSearchConfig& config = WebSearchConfig{});

}  // namespace zedevared_uzo::web_search
