#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

// The one search normalisation shared by document ingest and questions: both
// sides call these functions, so a chunk's indexed text and a question's
// tokens always meet under the same rules. All functions are pure and
// thread-safe.
namespace zedevared_uzo::rag {

// NFKC, then every U+200E, U+200F and U+FEFF removed. Input is UTF-8.
std::string nfkc_clean(std::string_view text);

// The same, taking the text over: text that is clean already comes back as
// it is, without a copy.
std::string nfkc_clean_owned(std::string text);
template <OwnedString S>
std::string nfkc_clean(S&& text) {
  return nfkc_clean_owned(std::move(text));
}

// The search tokens of a text, in text order (duplicates kept): nfkc_clean,
// Arabic letter folding, marks and tatweel dropped, Arabic-Indic digits to
// ASCII, per-character full lower-casing, runs of alphanumeric characters
// (Alphabetic, Nd, Nl, No), and at most one attached Arabic prefix stripped.
std::vector<std::string> normalize_for_search(std::string_view text);

// The text folded character by character as normalize_for_search folds it
// (nfkc_clean, Arabic letter folding, marks and tatweel dropped,
// Arabic-Indic digits to ASCII, full lower-casing), every other character
// kept where it stands: for measures that cut words by rules of their own.
std::string fold_search_chars(std::string_view text);

// The tokens of normalize_for_search joined with single spaces; the text a
// chunk is indexed under. Empty when the text has no token.
std::string content_norm(std::string_view text);

// Full Unicode lower-casing, one character at a time (no context, no
// language tailoring); an ill-formed byte becomes U+FFFD.
std::string lowercase_full(std::string_view text);

// Whether a code point is Alphabetic or a number (Nd, Nl, No).
bool is_alphanumeric_char(char32_t c);

}  // namespace zedevared_uzo::rag
