#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace zedevared_uzo {

// Appends one code point to `out` in UTF-8.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of UTF-16 code units at `i`, a surrogate pair taken whole;
// `i` moves past it. A lone surrogate comes back as it stands.
template <class Units>
char32_t take_utf16(const Units& text, size_t& i) {
  char32_t c = text[i++];
  if (c >= 0xD800 && c <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
    c = 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00);
  }
  return c;
}

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// An argument that is a std::string rvalue: a forwarding reference deduces
// plain std::string for one, and nothing else (a literal, an lvalue) meets
// it, so such overloads never compete with the string_view ones.
template <class S>
concept OwnedString = std::same_as<S, std::string>;

// The same, taking the text over: well-formed input comes back as it is,
// without a copy.
template <OwnedString S>
std::string utf8_lossy(S&& bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return utf8_lossy(std::string_view(bytes));
}

// Removes Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Lower-cases the letters A to Z only.
std::string ascii_lowercase(std::string_view text);

// Whether a byte continues a UTF-8 sequence (10xxxxxx).
constexpr bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The number of characters (lead bytes) in UTF-8 text.
size_t utf8_char_count(std::string_view text);

// The byte length of the first `chars` characters of UTF-8 text (all of it
// when it holds fewer); never cuts inside a character.
size_t utf8_prefix_bytes(std::string_view text, size_t chars);

// One character of UTF-8 text and its byte length.
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;
};

// The character starting at byte `i` (< text.size()); an ill-formed byte is
// read as U+FFFD of length 1.
Utf8Char utf8_char_at(std::string_view text, size_t i);

// The first n characters.
std::string take_chars(std::string_view text, size_t n);
// The first n characters, followed by "…" when the text was longer.
std::string truncate_chars(std::string_view text, size_t n);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace zedevared_uzo
