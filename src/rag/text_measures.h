#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rag/injection.h"
#include "rag/source_blocks.h"

// Cheap text measures for comparing an answer with its sources: content
// words, numbers, a compact form for containment tests, sentence pieces that
// can be dropped one at a time. Pure and thread-safe.
namespace zedevared_uzo::rag {

using WordSet = std::unordered_set<std::string>;

// The words of at least 3 characters of the text folded as the search text
// is (fold_search_chars: lower-cased, harakat and tatweel dropped, hamza
// seats, ة/ه and ى/ي folded, Arabic-Indic digits to ASCII), split at
// characters that are neither Alphabetic nor numeric, Arabic articles
// stripped while 3 characters remain, Arabic function words left out.
WordSet content_word_set(std::string_view text);

// Every maximal run of digits, ASCII, Arabic-Indic or Eastern Arabic-Indic,
// in ASCII digits, leading zeros kept: "١٢" and "12" are one number.
WordSet number_set(std::string_view text);

// The text without white space and without ",", ".", ":", "،" and "：".
std::string compact_for_compare(std::string_view text);

// A byte range of the text it was cut from.
struct TextPiece {
  size_t begin = 0;
  size_t end = 0;
};

// The sentences of a text as ranges that keep everything: white space
// between sentences travels with the sentence after it; trailing white
// space is left out.
std::vector<TextPiece> sentence_pieces(std::string_view text);

// The facts and the instructions of all sources, each source's non-blank
// part on its own line.
SplitPassage collect_source_parts(const std::vector<PromptSource>& sources);

// Whether any element of `a` is in `b`.
bool shares_any(const WordSet& a, const WordSet& b);

}  // namespace zedevared_uzo::rag
