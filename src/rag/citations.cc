#include "rag/citations.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/text.h"

namespace zedevared_uzo::rag {

namespace {

constexpr size_t kMaxMarkerDigits = 4;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_link_terminator(char32_t c) {
  return is_unicode_white_space(c) || c == U'"' || c == U')' || c == U']' || c == U'\u060C' || c == U'\u061B' ||
         c == U'\u3002';
}

// Pass 1: source markers.
std::string clean_markers(std::string_view text, const std::unordered_set<uint64_t>& indexes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[' && i + 1 < text.size() && is_ascii_digit(text[i + 1])) {
      size_t end = i + 1;
      while (end < text.size() && end - (i + 1) < kMaxMarkerDigits && is_ascii_digit(text[end])) ++end;
      if (end < text.size() && text[end] == ']') {
        uint64_t n = 0;
        for (size_t k = i + 1; k < end; ++k) n = n * 10 + static_cast<uint64_t>(text[k] - '0');
        if (indexes.contains(n)) out += "[" + std::to_string(n) + "]";
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// An http(s) address cut into its scheme, its authority (host, and port
// or user part when written) and the rest (path, query, fragment).
struct LinkParts {
  std::string scheme;
  std::string authority;
  std::string_view rest;
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<LinkParts> link_parts(std::string_view link) {
  const size_t colon = link.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view after = link.substr(colon + 3);
  const size_t rest = std::min(after.find_first_of("/?#"), after.size());
  std::string_view authority = after.substr(0, rest);
  // A sentence's full stop after a bare host, or a fully qualified name.
  while (authority.ends_with('.')) authority.remove_suffix(1);
  return LinkParts{ascii_lower(link.substr(0, colon)), ascii_lower(authority), after.substr(rest)};
}

// The same scheme and host (compared whole, so "example.org.evil.test" is
// not "example.org"), and one path a prefix of the other.
bool link_is_cited(std::string_view link, const std::vector<std::string_view>& urls) {
  const std::optional<LinkParts> l = link_parts(link);
  if (!l) return false;
  for (std::string_view url : urls) {
    const std::optional<LinkParts> u = link_parts(url);
    if (!u || u->scheme != l->scheme || u->authority != l->authority) continue;
    if (l->rest.starts_with(u->rest) || u->rest.starts_with(l->rest)) return true;
  }
  return false;
}

// The earliest "https://" or "http://" at or after `from`.
size_t find_link(std::string_view text, size_t from) {
  const size_t secure = text.find("https://", from);
  const size_t plain = text.find("http://", from);
  return std::min(secure, plain);
}

// Pass 2: links.
std::string clean_links(std::string_view text, const std::vector<std::string_view>& urls) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t at = find_link(text, pos); at != std::string_view::npos; at = find_link(text, pos)) {
    out.append(text.substr(pos, at - pos));
    size_t end = at;
    while (end < text.size()) {
      const Utf8Char c = utf8_char_at(text, end);
      if (is_link_terminator(c.code_point)) break;
      end += c.length;
    }
    const std::string_view link = text.substr(at, end - at);
    if (link_is_cited(link, urls)) out.append(link);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string clean_citations(std::string_view answer, const std::vector<CitationRef>& citations) {
  if (citations.empty()) return std::string(answer);
  std::unordered_set<uint64_t> indexes;
  std::vector<std::string_view> urls;
  for (const CitationRef& citation : citations) {
    indexes.insert(citation.index);
    // An empty address would match every link.
    if (citation.url && !citation.url->empty()) urls.emplace_back(*citation.url);
  }
  return clean_links(clean_markers(answer, indexes), urls);
}

}  // namespace zedevared_uzo::rag
