#pragma once

#include <string>

namespace zedevared_uzo::web_search {

// One web search result.
struct SearchResult {
  std::string title;    // 1 to 200 characters
  std::string url;      // an absolute http or https address
  std::string snippet;  // 0 to 500 characters
  std::string content;  // the fetched page text when it says more than the snippet, else the snippet
};

}  // namespace zedevared_uzo::web_search
