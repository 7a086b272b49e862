#include "web_search/html_text.h"

#include <array>
#include <cstdint>
#include <utility>

#include "core/text.h"

namespace zedevared_uzo::web_search {

namespace {

// Decodes one character of valid UTF-8 at `at`, advancing it; a stray byte
// reads as itself.
char32_t next_char(std::string_view s, size_t& at) {
  const auto b = static_cast<unsigned char>(s[at]);
  const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (at + len > s.size()) return static_cast<char32_t>(s[at++]);
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  at += len;
  return c;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '+';
}

int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// An unsigned 32-bit number with an optional leading plus sign.
std::optional<uint32_t> read_u32(std::string_view digits, int base) {
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    const int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    value = value * base + d;
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The character a reference name stands for, if it is a valid one.
std::optional<char32_t> reference_char(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, char32_t>, 7> kNamed{{
      {"amp", U'&'},
      {"lt", U'<'},
      {"gt", U'>'},
      {"quot", U'"'},
      {"apos", U'\''},
      {"#39", U'\''},
      {"nbsp", U' '},
  }};
  for (const auto& [n, c] : kNamed) {
    if (name == n) return c;
  }
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const auto value = read_u32(name.substr(hex ? 2 : 1), hex ? 16 : 10);
  if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(*value);
}

bool is_closing_punctuation(char32_t c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')' || c == ']' || c == '}';
}

}  // namespace

std::string remove_elements(std::string_view html, std::string_view tag) {
  const std::string lower = ascii_lowercase(html);
  const std::string opening = "<" + std::string(tag);
  const std::string closing = "</" + std::string(tag) + ">";
  std::string out;
  out.reserve(html.size());
  size_t rest = 0;
  for (;;) {
    const size_t open = lower.find(opening, rest);
    if (open == std::string::npos) break;
    const size_t close = lower.find(closing, open + opening.size());
    if (close == std::string::npos) break;
    out.append(html.substr(rest, open - rest));
    rest = close + closing.size();
  }
  out.append(html.substr(rest));
  return out;
}

std::optional<std::string_view> find_element(std::string_view html, std::string_view tag) {
  const std::string lower = ascii_lowercase(html);
  const size_t open = lower.find("<" + std::string(tag));
  if (open == std::string::npos) return std::nullopt;
  const size_t gt = html.find('>', open + 1 + tag.size());
  if (gt == std::string_view::npos) return std::nullopt;
  const size_t close = lower.find("</" + std::string(tag) + ">", gt + 1);
  if (close == std::string::npos) return std::nullopt;
  return html.substr(gt + 1, close - gt - 1);
}

std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(at, amp - at));
    // A valid name holds only letters, digits, "#" and "+": the first other
    // character ends the search for its ";".
    size_t end = amp + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    std::optional<char32_t> c;
    if (end < text.size() && text[end] == ';') c = reference_char(text.substr(amp + 1, end - amp - 1));
    if (c) {
      append_utf8(out, *c);
      at = end + 1;
    } else {
      out += '&';
      at = amp + 1;
    }
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

std::string html_to_text(std::string_view html) {
  std::string stripped;
  stripped.reserve(html.size());
  bool inside = false;
  for (char c : html) {
    if (c == '<') {
      inside = true;
    } else if (c == '>') {
      stripped += ' ';
      inside = false;
    } else if (!inside) {
      stripped += c;
    }
  }
  const std::string decoded = decode_entities(stripped);
  // Collapse white space, dropping a break that comes before closing
  // punctuation.
  std::string out;
  out.reserve(decoded.size());
  bool pending_space = false;
  size_t at = 0;
  while (at < decoded.size()) {
    const size_t start = at;
    const char32_t c = next_char(decoded, at);
    if (is_unicode_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space && !is_closing_punctuation(c)) out += ' ';
    pending_space = false;
    out.append(decoded, start, at - start);
  }
  return out;
}

}  // namespace zedevared_uzo::web_search
