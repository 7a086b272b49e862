#include "core/text.h"

#include <cstdint>
#include <cstring>

namespace zedevared_uzo {

namespace {

// Decodes one UTF-8 sequence at `i`. Returns the number of bytes consumed and
// sets `cp`; returns 0 when the sequence is ill-formed (then one byte should
// be replaced and skipped).
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the maximal ill-formed prefix to replace with one U+FFFD: the
// lead byte plus the continuation bytes that could still have belonged to it.
size_t invalid_run(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t expect = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 1;
  size_t n = 1;
  while (n < expect && i + n < s.size()) {
    const auto b = static_cast<uint8_t>(s[i + n]);
    if ((b & 0xC0) != 0x80) break;
    // The second byte's range depends on the lead byte.
    if (n == 1 &&
        ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) || (b0 == 0xF4 && b > 0x8F)))
      break;
    ++n;
  }
  return n;
}

}  // namespace

Utf8Char utf8_char_at(std::string_view text, size_t i) {
  char32_t cp = 0;
  const size_t n = decode(text, i, cp);
  if (n == 0) return {0xFFFD, 1};
  return {cp, n};
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, eight bytes at a time: most of a text in Latin script,
    // and the spaces and digits between Arabic words.
    uint64_t word;
    while (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += sizeof word;
    }
    if (i == bytes.size()) break;
    char32_t cp;
    const size_t n = decode(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t valid_from = 0;  // start of the well-formed run not yet copied
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const size_t n = decode(bytes, i, cp);
    if (n == 0) {
      out.append(bytes.substr(valid_from, i - valid_from));
      append_utf8(out, 0xFFFD);
      i += invalid_run(bytes, i);
      valid_from = i;
    } else {
      i += n;
    }
  }
  out.append(bytes.substr(valid_from));
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const size_t n = decode(text, begin, cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const size_t n = decode(text, start, cp);
    if (n != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t utf8_char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += is_utf8_continuation(c) ? 0 : 1;
  return n;
}

size_t utf8_prefix_bytes(std::string_view text, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_utf8_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return text.size();
}

std::string take_chars(std::string_view text, size_t n) {
  return std::string(text.substr(0, utf8_prefix_bytes(text, n)));
}

std::string truncate_chars(std::string_view text, size_t n) {
  std::string out = take_chars(text, n);
  if (utf8_char_count(text) > n) out += "\u2026";
  return out;
}

}  // namespace zedevared_uzo
