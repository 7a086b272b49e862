#pragma once

#include <optional>
#include <string>

#include "core/cancellation.h"
#include "web_search/fetch_env.h"

namespace zedevared_uzo::web_search {

// The readable text of a result page: 80 to 1,400 characters on one line
// (its article, else its main region, else the whole page, without scripts
// and styles), or nothing when the page cannot be fetched, is no text type
// or says too little.
std::optional<std::string> fetch_page_text(const std::string& url, const FetchEnv& env, const CancellationToken* token);

// The same for a page already in hand.
std::optional<std::string> page_text(std::string_view html);

// Whether a Content-Type value names a text page (html, plain text, xml;
// a missing or unreadable value counts as one).
bool is_text_content_type(const std::string* value);

}  // namespace zedevared_uzo::web_search
