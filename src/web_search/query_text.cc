#include "web_search/query_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "web_search/html_text.h"

namespace zedevared_uzo::web_search {

namespace {

constexpr size_t kMinQueryChars = 3;
constexpr size_t kMaxQueryChars = 160;
constexpr size_t kFallbackChars = 400;

constexpr std::array<std::u32string_view, 7> kQuotes{U"\"", U"'", U"`", U"\u00AB", U"\u00BB", U"\u201C", U"\u201D"};
constexpr std::array<std::string_view, 6> kPrefixes{
    "استعلام البحث:", "استعلام:", "Query:", "query:", "Search:", "search:"};
constexpr std::array<std::string_view, 4> kSkipWords{"no", "skip", "لا", "تخطي"};
constexpr std::array<std::string_view, 87> kStopwords{
    "هل",     "يمكنك",   "يمكن",    "تستطيع", "مع",      "من",       "في",      "على",    "عن",      "الى",    "الي",
    "هذا",    "هذه",     "ذلك",     "تلك",    "هو",      "هي",       "ان",      "او",     "ثم",      "لو",     "اذا",
    "ما",     "ماذا",    "كيف",     "لماذا",  "لي",      "لك",       "بعد",     "قبل",    "بين",     "حتى",    "كل",
    "بعض",    "اي",      "الذي",    "التي",   "كان",     "كانت",     "يكون",    "هناك",   "هنا",     "نعم",    "لا",
    "لم",     "لن",      "قد",      "سوف",    "فقط",     "ايضا",     "جدا",     "قارنه",  "مقارنته", "مقارنه", "مقارنة",
    "اصدار",  "اصدارات", "احدث",    "اخر",    "الاحدث",  "الاخير",   "الاخيرة", "نسخه",   "نسخ",     "the",    "and",
    "for",    "with",    "how",     "what",   "why",     "when",     "where",   "this",   "that",    "you",    "can",
    "latest", "newest",  "current", "recent", "version", "versions", "last",    "please", "compare", "versus",
};

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out += static_cast<char32_t>(u.char32At(i));
  return out;
}

std::string to_utf8(const std::u32string& text) {
  icu::UnicodeString u;
  for (char32_t c : text) u.append(static_cast<UChar32>(c));
  std::string out;
  u.toUTF8String(out);
  return out;
}

char32_t fold_arabic(char32_t c) {
  switch (c) {
    case U'\u0622':
    case U'\u0623':
    case U'\u0625':
    case U'\u0671':
      return U'\u0627';
    case U'\u0624':
      return U'\u0648';
    case U'\u0626':
    case U'\u0649':
      return U'\u064A';
    case U'\u0629':
      return U'\u0647';
    default:
      return c;
  }
}

bool is_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The first non-empty line, trimmed of white space.
std::string first_line(std::string_view text) {
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const std::string_view line = trim_white_space(text.substr(0, lf));
    if (!line.empty()) return std::string(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return {};
}

std::string strip_quotes(std::string_view line) {
  std::u32string u = to_u32(line);
  auto is_quote = [](char32_t c) {
    return std::any_of(kQuotes.begin(), kQuotes.end(), [c](std::u32string_view q) { return q[0] == c; });
  };
  size_t start = 0, end = u.size();
  while (start < end && is_quote(u[start])) ++start;
  while (end > start && is_quote(u[end - 1])) --end;
  return to_utf8(u.substr(start, end - start));
}

std::string without_reasoning(std::string_view text) {
  std::string out;
  for (;;) {
    const size_t open = text.find("<think>");
    if (open == std::string_view::npos) return out.append(text);
    out.append(text.substr(0, open));
    const size_t close = text.find("</think>", open + 7);
    if (close == std::string_view::npos) return out;
    text.remove_prefix(close + 8);
  }
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  size_t at = 0;
  bool pending = false;
  while (at < text.size()) {
    const size_t len = std::max<size_t>(1, utf8_prefix_bytes(text.substr(at), 1));
    const std::string_view ch = text.substr(at, len);
    const std::u32string c = to_u32(ch);
    if (!c.empty() && is_unicode_white_space(c[0])) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(ch);
    }
    at += len;
  }
  return out;
}

std::string normalize_query_text(std::string_view text) {
  icu::UnicodeString out;
  bool space = false;
  for (char32_t c : to_u32(text)) {
    c = fold_arabic(c);
    if (is_alphanumeric(c)) {
      out.append(icu::UnicodeString(static_cast<UChar32>(c)).toLower(icu::Locale::getRoot()));
      space = false;
    } else if (!space && out.length() > 0) {
      out.append(static_cast<UChar32>(' '));
      space = true;
    }
  }
  std::string utf8;
  out.toUTF8String(utf8);
  return collapse_whitespace(utf8);
}

bool same_query(std::string_view a, std::string_view b) { return normalize_query_text(a) == normalize_query_text(b); }

bool is_search_keyword(std::string_view word) {
  if (utf8_char_count(word) < 3) return false;
  return std::find(kStopwords.begin(), kStopwords.end(), word) == kStopwords.end();
}

bool reply_means_skip(std::string_view answer) {
  const std::string normal = normalize_query_text(strip_quotes(first_line(answer)));
  return std::find(kSkipWords.begin(), kSkipWords.end(), normal) != kSkipWords.end();
}

std::string extract_search_query(std::string_view answer, std::string_view question) {
  const std::string fallback = take_chars(collapse_whitespace(question), kFallbackChars);
  std::string line(trim_white_space(strip_quotes(first_line(without_reasoning(answer)))));
  for (const auto prefix : kPrefixes) {
    if (line.starts_with(prefix)) {
      line = std::string(trim_white_space(std::string_view(line).substr(prefix.size())));
      break;
    }
  }
  const std::string candidate = collapse_whitespace(line);
  const size_t chars = utf8_char_count(candidate);
  return chars >= kMinQueryChars && chars <= kMaxQueryChars ? candidate : fallback;
}

}  // namespace zedevared_uzo::web_search
