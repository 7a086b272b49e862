#pragma once

#include <string>

namespace zedevared_uzo::web_search {

// One web result.
struct SearchResult {
  std::string title;    // 1 to 200 characters
  std::string url;      // absolute http or https address
  std::string snippet;  // the engine's summary, 0 to 500 characters
  std::string content;  // the page text when it says more than the snippet, else the snippet
};

}  // namespace zedevared_uzo::web_search
