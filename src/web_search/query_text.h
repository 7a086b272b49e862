#pragma once

#include <string>
#include <string_view>

namespace zedevared_uzo::web_search {

// Text helpers for planning a web search and comparing queries. Lengths count
// characters (Unicode scalar values).

// The words of the text joined by single spaces.
std::string collapse_whitespace(std::string_view text);

// A comparable form: Arabic letter variants folded, letters and digits
// lower-cased, every run of anything else one word break.
std::string normalize_query_text(std::string_view text);

// Whether two queries are the same in their comparable forms.
bool same_query(std::string_view a, std::string_view b);

// Whether a normalised word can serve as a search keyword (3 or more
// characters, not a stopword).
bool is_search_keyword(std::string_view word);

// Whether the planner's answer declines the search.
bool reply_means_skip(std::string_view answer);

// The query to search for from the planner's answer, else the question cut
// to 400 characters.
std::string extract_search_query(std::string_view answer, std::string_view question);

}  // namespace zedevared_uzo::web_search
