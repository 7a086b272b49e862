#include "rag/text_measures.h"

#include <array>

#include "core/text.h"
#include "rag/normalize.h"

namespace zedevared_uzo::rag {

namespace {

constexpr size_t kMinWordChars = 3;

constexpr std::array<std::string_view, 17> kFunctionWords = {
    "هذا", "هذه", "ذلك",  "على",  "كان",  "إلى",  "الى",  "بعد",  "قبل",
    "عند", "فقط", "التي", "الذي", "تكون", "خلال", "أيضا", "ايضا",
};

constexpr std::array<std::string_view, 6> kArticlePrefixes = {"لل", "وال", "بال", "كال", "فال", "ال"};

// Strips article prefixes while at least 3 characters remain.
std::string_view strip_articles(std::string_view word) {
  bool stripped = true;
  while (stripped) {
    stripped = false;
    for (std::string_view prefix : kArticlePrefixes) {
      if (!word.starts_with(prefix)) continue;
      const std::string_view rest = word.substr(prefix.size());
      if (utf8_char_count(rest) >= kMinWordChars) {
        word = rest;
        stripped = true;
      }
      break;
    }
  }
  return word;
}

void add_word(std::string_view raw, WordSet& out) {
  if (raw.empty()) return;
  const std::string lower = lowercase_full(raw);
  const std::string_view word = strip_articles(lower);
  if (utf8_char_count(word) < kMinWordChars) return;
  for (std::string_view function_word : kFunctionWords) {
    if (word == function_word) return;
  }
  out.emplace(word);
}

bool is_compact_dropped(char32_t c) {
  return is_unicode_white_space(c) || c == U',' || c == U'.' || c == U':' || c == U'\u060C' || c == U'\uFF1A';
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

WordSet content_word_set(std::string_view text) {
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
  add_word(text.substr(start), out);
  return out;
}

WordSet number_set(std::string_view text) {
  WordSet out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    out.emplace(text.substr(i, end - i));
    i = end;
  }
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

bool shares_any(const WordSet& a, const WordSet& b) {
  for (const std::string& x : a) {
    if (b.contains(x)) return true;
  }
  return false;
}

}  // namespace zedevared_uzo::rag
