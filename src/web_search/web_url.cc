#include "web_search/web_url.h"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/text.h"
#include "web_search/ip_address.h"

namespace zedevared_uzo::web_search {

namespace {

// The characters each part percent-encodes besides controls, bytes above
// 0x7E and the space.
constexpr std::string_view kFragmentSet = "\"<>`";
constexpr std::string_view kQuerySet = "\"#<>'";  // the set of special schemes
constexpr std::string_view kPathSet = "\"#<>?`{}";
constexpr std::string_view kUserinfoSet = "\"#<>?`{}/:;=@[\\]^|";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_slash(char c) { return c == '/' || c == '\\'; }

void percent_encode_into(std::string& out, std::string_view text, std::string_view set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c > 0x7E || set.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(std::string_view text, std::string_view set) {
  std::string out;
  percent_encode_into(out, text, set);
  return out;
}

std::string percent_decode_bytes(std::string_view text) {
  auto hex = [](char c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (const char c : part) {
    int digit = 0;
    if (is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 16 && is_ascii_hex(c)) {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; keeps the sum bounded
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    host.remove_prefix(dot + 1);
  }
}

// Whether the host's last label is a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::optional<std::string> parse_ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const size_t rest = 5 - numbers.size();
  if (numbers.back() >= (uint64_t{1} << (8 * rest))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return IpAddress::from_v4(static_cast<uint32_t>(address)).text();
}

// The standard's IPv6 serialisation: lower-case hexadecimal pieces, the
// first longest run of two or more zero pieces written as "::".
std::string ipv6_text(const IpAddress& a) {
  std::array<uint16_t, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  size_t best = 8, best_length = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

struct IdnaDeleter {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Domain to ASCII with the standard's settings: UTS #46 non-transitional,
// joiners and bidirectional rules checked, hyphens and DNS lengths not.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  static constexpr uint32_t kIgnored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                                       UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UIDNA, IdnaDeleter> idna(uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status));
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                                  out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
  }
  return std::nullopt;
}

bool has_forbidden_domain_code_point(std::string_view host) {
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    const auto address = parse_ip(input.substr(1, input.size() - 2));
    if (!address || !address->v6) return std::nullopt;
    return "[" + ipv6_text(*address) + "]";
  }
  const std::string domain = utf8_lossy(percent_decode_bytes(input));
  bool plain = is_valid_utf8(domain);
  for (const char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  for (const auto label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_lowercase(label.substr(0, 4)) == "xn--") plain = false;
  }
  std::optional<std::string> ascii = plain ? std::optional(ascii_lowercase(domain)) : domain_to_ascii(domain);
  if (!ascii || ascii->empty() || has_forbidden_domain_code_point(*ascii)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4_host(*ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_lowercase(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string lower = ascii_lowercase(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path of a special address from its first slash on ("" for none).
std::string serialise_path(std::string_view input) {
  if (!input.empty()) input.remove_prefix(1);  // the path start's slash
  std::vector<std::string> segments;
  for (;;) {
    size_t end = 0;
    while (end < input.size() && !is_slash(input[end])) ++end;
    const bool last = end == input.size();
    const std::string buffer = percent_encode(input.substr(0, end), kPathSet);
    if (is_double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(buffer);
    }
    if (last) break;
    input.remove_prefix(end + 1);
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view raw) {
  // Surrounding C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;

  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(rest[0])) return std::nullopt;
  const std::string scheme = ascii_lowercase(rest.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);

  size_t authority_end = 0;
  while (authority_end < rest.size() && !is_slash(rest[authority_end]) && rest[authority_end] != '?' &&
         rest[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  std::string credentials;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const size_t split = userinfo.find(':');
    const std::string user = percent_encode(userinfo.substr(0, split), kUserinfoSet);
    const std::string password =
        split == std::string_view::npos ? std::string() : percent_encode(userinfo.substr(split + 1), kUserinfoSet);
    if (!user.empty() || !password.empty()) credentials = user + (password.empty() ? "" : ":" + password) + "@";
    authority.remove_prefix(at + 1);
  }

  // The port follows the last colon outside brackets.
  size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return std::nullopt;
  std::string port;
  if (port_colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(port_colon + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (!digits.empty()) {
      uint32_t value = 0;
      for (const char c : digits) {
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (value != (scheme == "http" ? 80u : 443u)) port = ":" + std::to_string(value);
    }
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;

  const size_t path_end = std::min(rest.find('?'), rest.find('#'));
  std::string href = scheme + "://" + credentials + *host + port + serialise_path(rest.substr(0, path_end));
  rest.remove_prefix(std::min(path_end, rest.size()));
  if (rest.starts_with('?')) {
    const size_t hash = rest.find('#');
    href += "?";
    percent_encode_into(href, rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                        kQuerySet);
    rest.remove_prefix(std::min(hash, rest.size()));
  }
  if (rest.starts_with('#')) {
    href += "#";
    percent_encode_into(href, rest.substr(1), kFragmentSet);
  }
  return WebUrl{std::move(href), std::move(*host)};
}

}  // namespace zedevared_uzo::web_search
