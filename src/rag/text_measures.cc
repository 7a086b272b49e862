/*
 * Reduces texts to forms that can be compared: word sets, number sets, a compact string and
 * sentence ranges. The loops over text take one UTF-8 character at a time and advance by its
 * length, so cuts fall between characters. Words are folded first, then split, stripped of
 * articles and filtered, because the function-word set holds folded spellings. That set is the
 * only shared state, built on first use and unchanged after.
 */
#include "rag/text_measures.h"

#include <array>
#include <optional>

#include "core/text.h"
#include "rag/normalize.h"

namespace zedevared_uzo::rag {

namespace {

// Counted in characters, not bytes: an Arabic letter takes two bytes in UTF-8. It bounds both the
// words kept and what an article may leave behind.
constexpr size_t kMinWordChars = 3;

constexpr std::array<std::string_view, 17> kFunctionWords = {
    "هذا", "هذه", "ذلك",  "على",  "كان",  "إلى",  "الى",  "بعد",  "قبل",
    "عند", "فقط", "التي", "الذي", "تكون", "خلال", "أيضا", "ايضا",
};

// No prefix here begins another, so at most one fits a word and their order does not matter.
constexpr std::array<std::string_view, 6> kArticlePrefixes = {"لل", "وال", "بال", "كال", "فال", "ال"};

// Strips article prefixes while at least 3 characters remain.
std::string_view strip_articles(std::string_view word) {
  bool stripped = true;
  while (stripped) {
    stripped = false;
    for (std::string_view prefix : kArticlePrefixes) {
      if (!word.starts_with(prefix)) continue;
      const std::string_view rest = word.substr(prefix.size());
      // A rest that is too short leaves the flag false, which ends the outer loop with the word
      // whole.
      if (utf8_char_count(rest) >= kMinWordChars) {
        word = rest;
        stripped = true;
      }
      break;
    }
  }
  return word;
}

// The function words as folded text meets them.
const WordSet& folded_function_words() {
  // The set is built once, even with several threads calling, and is not destroyed at exit, so
  // late callers can still use it.
  static const WordSet* words = [] {
    auto* set = new WordSet();
    for (std::string_view w : kFunctionWords) set->insert(fold_search_chars(w));
    return set;
  }();
  return *words;
}

// Adds a word of already folded text.
void add_word(std::string_view folded, WordSet& out) {
  if (folded.empty()) return;
  const std::string_view word = strip_articles(folded);
  // The lookup comes after the stripping, so a function word is also dropped when it carried an
  // article.
  if (utf8_char_count(word) < kMinWordChars || folded_function_words().contains(std::string(word))) return;
  out.emplace(word);
}

// The ASCII digit of an ASCII, Arabic-Indic or Eastern Arabic-Indic digit.
std::optional<char> digit_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<char>(c);
  if (c >= 0x0660 && c <= 0x0669) return static_cast<char>('0' + (c - 0x0660));
  if (c >= 0x06F0 && c <= 0x06F9) return static_cast<char>('0' + (c - 0x06F0));
  return std::nullopt;
}

bool is_compact_dropped(char32_t c) {
  return is_unicode_white_space(c) || c == U',' || c == U'.' || c == U':' || c == U'\u060C' || c == U'\uFF1A';
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

WordSet content_word_set(std::string_view raw) {
  const std::string folded = fold_search_chars(raw);
  const std::string_view text = folded;
  WordSet out;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    if (!is_alphanumeric_char(c.code_point)) {
      add_word(text.substr(start, i - start), out);
      start = i + c.length;
    }
    i += c.length;
  }
  // The last word has no separator after it; when the text ends in one, this passes an empty view,
  // which add_word ignores.
  add_word(text.substr(start), out);
  return out;
}

WordSet number_set(std::string_view text) {
  WordSet out;
  std::string number;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    i += c.length;
    if (const std::optional<char> digit = digit_value(c.code_point)) {
      number += *digit;
    } else if (!number.empty()) {
      out.insert(std::move(number));
      // A moved-from string has no specified content, so it is cleared before the next run.
      number.clear();
    }
  }
  if (!number.empty()) out.insert(std::move(number));
  return out;
}

std::string compact_for_compare(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    if (!is_compact_dropped(c.code_point)) out.append(text.substr(i, c.length));
    i += c.length;
  }
  return out;
}

std::vector<TextPiece> sentence_pieces(std::string_view text) {
  std::vector<TextPiece> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    i += c.length;
    // The index is already past the end mark, so the mark stays with its sentence: "One.\n\nTwo."
    // gives 0 to 4 and 4 to 10.
    if (is_sentence_end(c.code_point) && !is_blank(text.substr(start, i - start))) {
      out.push_back({start, i});
      start = i;
    }
  }
  if (!is_blank(text.substr(start))) out.push_back({start, text.size()});
  return out;
}

SplitPassage collect_source_parts(const std::vector<PromptSource>& sources) {
  std::vector<std::string> facts;
  std::vector<std::string> instructions;
  for (const PromptSource& source : sources) {
    SplitPassage parts = defuse_injection(source.text);
    if (!is_blank(parts.facts)) facts.push_back(std::move(parts.facts));
    if (!is_blank(parts.instructions)) instructions.push_back(std::move(parts.instructions));
  }
  return {join_texts(facts, "\n"), join_texts(instructions, "\n")};
}

// Walks the first set and looks up in the second, so passing the smaller one first costs less.
bool shares_any(const WordSet& a, const WordSet& b) {
  for (const std::string& x : a) {
    if (b.contains(x)) return true;
  }
  return false;
}

}  // namespace zedevared_uzo::rag
