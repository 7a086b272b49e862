#include "rag/normalize.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "core/text.h"

namespace zedevared_uzo::rag {

namespace {

const icu::Normalizer2& nfkc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || n == nullptr) std::abort();  // ICU data missing: nothing can be normalised
    return n;
  }();
  return *instance;
}

// Whether the UTF-8 text holds U+200E, U+200F or U+FEFF.
bool is_invisible_format(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (i + 2 >= text.size()) return false;
  if (b(0) == 0xE2) return b(1) == 0x80 && (b(2) == 0x8E || b(2) == 0x8F);
  if (b(0) == 0xEF) return b(1) == 0xBB && b(2) == 0xBF;
  return false;
}

size_t find_invisible_format(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (is_invisible_format(text, i)) return i;
  }
  return std::string_view::npos;
}

// The text without U+200E, U+200F and U+FEFF; untouched (not even written)
// when it holds none.
std::string remove_invisible_formats(std::string text) {
  size_t i = find_invisible_format(text, 0);
  if (i == std::string_view::npos) return text;
  size_t out = i;
  while (i < text.size()) {
    if (is_invisible_format(text, i)) {
      i += 3;
      continue;
    }
    text[out++] = text[i++];
  }
  text.resize(out);
  return text;
}

// Characters dropped without a trace: tatweel, harakat, superscript alef and
// the Quranic annotation signs.
bool is_dropped(UChar32 c) {
  return c == 0x0640 || (c >= 0x064B && c <= 0x065F) || c == 0x0670 || (c >= 0x06D6 && c <= 0x06ED);
}

// The Arabic folding table; other characters map to themselves.
UChar32 fold_arabic(UChar32 c) {
  switch (c) {
    case 0x0622:
    case 0x0623:
    case 0x0625:
    case 0x0671:
      return 0x0627;
    case 0x0624:
      return 0x0648;
    case 0x0626:
    case 0x0649:
      return 0x064A;
    case 0x0629:
      return 0x0647;
    default:
      break;
  }
  if (c >= 0x0660 && c <= 0x0669) return '0' + (c - 0x0660);
  if (c >= 0x06F0 && c <= 0x06F9) return '0' + (c - 0x06F0);
  return c;
}

bool is_alphanumeric_uncached(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Per character of the Basic Multilingual Plane, where nearly all text lies:
// whether it is alphanumeric (Alphabetic, Nd, Nl or No) and whether
// lower-casing changes it. Built once.
constexpr uint8_t kAlphanumeric = 1;
constexpr uint8_t kHasLower = 2;

const std::array<uint8_t, 0x10000>& bmp_flags() {
  static const auto* table = [] {
    auto* flags = new std::array<uint8_t, 0x10000>{};
    for (UChar32 cp = 0; cp < 0x10000; ++cp) {
      (*flags)[cp] = static_cast<uint8_t>((is_alphanumeric_uncached(cp) ? kAlphanumeric : 0) |
                                          (u_tolower(cp) != cp ? kHasLower : 0));
    }
    return flags;
  }();
  return *table;
}

bool is_alphanumeric(UChar32 c) {
  if (c < 0x10000) return bmp_flags()[c] & kAlphanumeric;
  return is_alphanumeric_uncached(c);
}

bool has_lower(UChar32 c) {
  if (c < 0x10000) return bmp_flags()[c] & kHasLower;
  return u_tolower(c) != c;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<size_t>(n));
}

// The full lower-case mapping of one character on its own: no context (a
// capital sigma always gives σ) and no language tailoring. Only characters
// whose simple mapping changes them can have a different full mapping, so
// the string function runs for those alone. Writes at most three characters.
int lower_full(UChar32 c, std::array<UChar32, 3>& out) {
  if (c < 0x80) {
    out[0] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return 1;
  }
  if (!has_lower(c)) {
    out[0] = c;
    return 1;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status)) {
    out[0] = u_tolower(c);
    return 1;
  }
  int n = 0;
  for (int32_t i = 0; i < len && n < 3;) {
    UChar32 cp;
    U16_NEXT(dst, i, len, cp);
    out[n++] = cp;
  }
  return n;
}

// وال بال كال فال لل ال, tried in this order.
constexpr std::array<std::string_view, 6> kArabicPrefixes = {
    "\xD9\x88\xD8\xA7\xD9\x84", "\xD8\xA8\xD8\xA7\xD9\x84", "\xD9\x83\xD8\xA7\xD9\x84",
    "\xD9\x81\xD8\xA7\xD9\x84", "\xD9\x84\xD9\x84",         "\xD8\xA7\xD9\x84",
};

// Removes the first prefix that leaves at least two characters; the
// remainder is not examined again.
std::string_view strip_arabic_prefixes(std::string_view token) {
  for (std::string_view prefix : kArabicPrefixes) {
    if (!token.starts_with(prefix)) continue;
    const std::string_view rest = token.substr(prefix.size());
    if (utf8_char_count(rest) >= 2) return rest;
  }
  return token;
}

// Calls `emit(token)` for each token of an already cleaned text.
// Calls `visit(c)` for each character of UTF-8 text; an ill-formed
// sequence comes as a negative value.
template <class Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    visit(c);
  }
}

// Calls `visit(c)` for each folded character of an already cleaned text:
// marks and tatweel dropped, Arabic letters and digits folded, lower-cased.
// An ill-formed sequence comes as a negative value.
template <class Visit>
void for_each_folded(std::string_view text, Visit&& visit) {
  std::array<UChar32, 3> lowered;
  for_each_code_point(text, [&](UChar32 c) {
    if (c < 0) {
      visit(c);
      return;
    }
    if (is_dropped(c)) return;
    const int n = lower_full(fold_arabic(c), lowered);
    for (int k = 0; k < n; ++k) visit(lowered[k]);
  });
}

template <class Emit>
void for_each_token(std::string_view text, Emit&& emit) {
  std::string token;
  const auto flush = [&] {
    if (token.empty()) return;
    emit(strip_arabic_prefixes(token));
    token.clear();
  };
  for_each_folded(text, [&](UChar32 c) {
    if (c >= 0 && is_alphanumeric(c)) {
      append_utf8(token, c);
    } else {
      flush();
    }
  });
  flush();
}

}  // namespace

namespace {

// NFKC of text that is not already normalised (invisible formats kept).
std::string normalize_nfkc(std::string_view text) {
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  nfkc().normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

bool is_nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const bool normalized = nfkc().isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
  return U_SUCCESS(status) && normalized;
}

// Calls `use(cleaned)` with the nfkc_clean form of the text: the text itself
// when it is clean already (text cut from cleaned text nearly always is), so
// that nothing is copied or normalised twice.
template <class Use>
void with_clean_text(std::string_view text, Use&& use) {
  if (is_nfkc(text) && find_invisible_format(text, 0) == std::string_view::npos) {
    use(text);
  } else {
    use(std::string_view(nfkc_clean(text)));
  }
}

}  // namespace

std::string nfkc_clean(std::string_view text) {
  if (is_nfkc(text)) return remove_invisible_formats(std::string(text));
  return remove_invisible_formats(normalize_nfkc(text));
}

std::string nfkc_clean_owned(std::string text) {
  if (is_nfkc(text)) return remove_invisible_formats(std::move(text));
  return remove_invisible_formats(normalize_nfkc(text));
}

std::vector<std::string> normalize_for_search(std::string_view text) {
  std::vector<std::string> tokens;
  with_clean_text(text, [&](std::string_view clean) {
    for_each_token(clean, [&](std::string_view token) { tokens.emplace_back(token); });
  });
  return tokens;
}

std::string content_norm(std::string_view text) {
  std::string out;
  with_clean_text(text, [&](std::string_view clean) {
    for_each_token(clean, [&](std::string_view token) {
      if (!out.empty()) out += ' ';
      out += token;
    });
  });
  return out;
}

std::string fold_search_chars(std::string_view text) {
  const std::string cleaned = nfkc_clean(text);
  std::string out;
  out.reserve(cleaned.size());
  for_each_folded(cleaned, [&](UChar32 c) { append_utf8(out, c < 0 ? 0xFFFD : c); });
  return out;
}

std::string lowercase_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::array<UChar32, 3> lowered;
  for_each_code_point(text, [&](UChar32 c) {
    const int n = lower_full(c < 0 ? 0xFFFD : c, lowered);
    for (int k = 0; k < n; ++k) append_utf8(out, lowered[k]);
  });
  return out;
}

bool is_alphanumeric_char(char32_t c) { return c <= 0x10FFFF && is_alphanumeric(static_cast<UChar32>(c)); }

}  // namespace zedevared_uzo::rag
