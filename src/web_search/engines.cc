#include "web_search/engines.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "core/error_codes.h"
#include "core/log.h"
#include "core/text.h"
#include "web_search/guarded_fetch.h"
#include "web_search/html_text.h"
#include "web_search/web_url.h"

namespace zedevared_uzo::web_search {

namespace {

constexpr std::chrono::milliseconds kSearchTimeout{8'000};
constexpr size_t kSearchLimit = 2'000'000;
constexpr size_t kMaxResults = 5;
constexpr size_t kTitleChars = 200;
constexpr size_t kSnippetChars = 500;

constexpr std::string_view kTitleMarker = "search-snippet-title";
constexpr std::string_view kSnippetMarker = "generic-snippet";
constexpr std::string_view kHrefOpening = "href=\"";
constexpr size_t kLinkWindow = 2'500;
constexpr size_t kTitleCut = 200;
constexpr size_t kTitleRegion = 8'192;
constexpr size_t kSnippetWindow = 900;

// Moves a byte position back onto the start of the character it falls in.
size_t char_floor(std::string_view s, size_t at) {
  while (at > 0 && at < s.size() && is_utf8_continuation(static_cast<unsigned char>(s[at]))) --at;
  return at;
}

// Moves a byte position forward onto the start of the next character.
size_t char_ceil(std::string_view s, size_t at) {
  while (at < s.size() && is_utf8_continuation(static_cast<unsigned char>(s[at]))) ++at;
  return at;
}

// An absolute http(s) link in its normalised form (the URL standard's
// serialisation), unless it points into the engine's own host or a host
// under it.
std::optional<std::string> outside_link(const std::string& link, std::string_view own_host) {
  if (!link.starts_with("https://") && !link.starts_with("http://")) return std::nullopt;
  auto url = parse_web_url(link);
  if (!url) return std::nullopt;
  if (url->host == own_host || url->host.ends_with("." + std::string(own_host))) return std::nullopt;
  return std::move(url->href);
}

// The last usable link in the bytes before each title marker. The windows
// of neighbouring markers overlap, so each link opening is read once and its
// outcome kept while it lies in a window; the window is read from its end,
// where the link of a result stands. A page of many markers and links is so
// read in linear time.
class BraveLinks {
 public:
  BraveLinks(std::string_view page, std::string_view own_host) : page_(page), own_host_(own_host) {}

  // The last candidate among the link openings of the window before
  // `marker`, in its normalised form.
  std::optional<std::string> before(size_t marker) {
    const size_t start = char_ceil(page_, marker > kLinkWindow ? marker - kLinkWindow : 0);
    // Every opening that ends before the marker, found once, in page order.
    while (next_ != std::string_view::npos && next_ + kHrefOpening.size() <= marker) {
      openings_.push_back(next_);
      next_ = page_.find(kHrefOpening, next_ + kHrefOpening.size());
    }
    read_.erase(read_.begin(), read_.lower_bound(start));
    const auto first = std::lower_bound(openings_.begin(), openings_.end(), start);
    // An opening whose value has no closing quotation mark before the
    // marker can only follow every opening that has one: it is passed over.
    for (auto it = openings_.end(); it != first;) {
      const size_t at = *--it;
      const size_t value = at + kHrefOpening.size();
      const size_t quote = page_.substr(0, marker).find('"', value);
      if (quote == std::string_view::npos) continue;
      auto [entry, fresh] = read_.try_emplace(at);
      if (fresh) entry->second = outside_link(decode_entities(page_.substr(value, quote - value)), own_host_);
      if (entry->second) return entry->second;
    }
    return std::nullopt;
  }

 private:
  std::string_view page_;
  std::string_view own_host_;
  std::vector<size_t> openings_;
  size_t next_ = page_.find(kHrefOpening);
  std::map<size_t, std::optional<std::string>> read_;  // by the opening's position in the page
};

// Positions found once and reused while the markers move forward, so that a
// page of many markers is read in linear time.
struct BraveCursor {
  std::string_view page;
  size_t last_lt = std::string_view::npos;  // the last "<" before `scanned`
  size_t scanned = 0;
  size_t next_gt = 0;  // the first ">" at or after the last asked position
  size_t next_lt = 0;  // the first "<" at or after the last asked position
  size_t next_div = 0;
  size_t next_marker = 0;
  // The title of the last title tag read: markers that share a tag share it.
  size_t title_lt = std::string_view::npos;
  size_t title_gt = std::string_view::npos;
  std::string title;

  size_t last_lt_before(size_t at) {
    for (; scanned < at; ++scanned) {
      if (page[scanned] == '<') last_lt = scanned;
    }
    return last_lt;
  }
  size_t find_from(size_t& cached, std::string_view what, size_t at) {
    if (cached != std::string_view::npos && cached < at) cached = page.find(what, at);
    return cached;
  }
};

// The title text after a title tag: up to its "</div>", the next title
// marker or kTitleRegion bytes, whichever comes first (200 bytes when the
// page has no "</div>" after it). Bounding the region by the next marker
// keeps the regions of successive tags apart, so a page of markers whose
// titles hold only markup is converted once, not once per marker.
std::string brave_title_text(std::string_view page, BraveCursor& cursor, size_t gt) {
  const std::string_view rest = page.substr(gt + 1);
  const size_t div = cursor.find_from(cursor.next_div, "</div>", gt + 1);
  if (div == std::string_view::npos) return html_to_text(rest.substr(0, char_floor(rest, kTitleCut)));
  size_t end = std::min(div, cursor.find_from(cursor.next_marker, kTitleMarker, gt + 1)) - gt - 1;
  if (end > kTitleRegion) end = char_floor(rest, kTitleRegion);
  return html_to_text(rest.substr(0, end));
}

// The title of the tag from `lt` to `gt`, read once for all the markers the
// tag holds.
const std::string& brave_title(std::string_view page, BraveCursor& cursor, size_t lt, size_t gt) {
  if (cursor.title_lt == lt && cursor.title_gt == gt) return cursor.title;
  cursor.title_lt = lt;
  cursor.title_gt = gt;
  const std::string_view tag = page.substr(lt, gt - lt);
  if (auto attribute = attribute_value(tag, "title")) {
    const std::string decoded = decode_entities(*attribute);
    const std::string_view trimmed = trim_white_space(decoded);
    if (!trimmed.empty()) {
      cursor.title = std::string(trimmed);
      return cursor.title;
    }
  }
  cursor.title = brave_title_text(page, cursor, gt);
  return cursor.title;
}

std::string brave_snippet(std::string_view page, size_t from, size_t next_marker) {
  const std::string_view rest = page.substr(from, next_marker - from);
  const size_t at = rest.find(kSnippetMarker);
  if (at == std::string_view::npos) return {};
  const size_t end = char_floor(rest, std::min(rest.size(), at + kSnippetWindow));
  const size_t gt = rest.find('>', at);
  if (gt == std::string_view::npos || gt >= end) return {};
  return take_chars(html_to_text(rest.substr(gt + 1, end - gt - 1)), kSnippetChars);
}

AppError blocked(FetchError error) {
  return message_error(fmt::format("web search blocked: {}", fetch_error_text(error)));
}

Result<std::string> search_page(FetchRequest request, const FetchEnv& env, const CancellationToken* token) {
  request.timeout = kSearchTimeout;
  request.limit = kSearchLimit;
  auto fetched = fetch_text(request, env, token);
  if (!fetched) return fail(blocked(fetched.error()));
  return utf8_lossy(fetched->body);
}

}  // namespace

std::vector<SearchResult> parse_brave_page(std::string_view page, std::string_view own_host,
                                           const CancellationToken* token) {
  std::vector<SearchResult> results;
  BraveCursor cursor{page};
  BraveLinks links(page, own_host);
  size_t marker = page.find(kTitleMarker);
  while (marker != std::string_view::npos && results.size() < kMaxResults) {
    if (token != nullptr && token->is_cancelled()) break;
    const size_t after = marker + kTitleMarker.size();
    const size_t next = page.find(kTitleMarker, after);
    const auto link = links.before(marker);
    const bool used =
        link && std::any_of(results.begin(), results.end(), [&](const auto& r) { return r.url == *link; });
    const size_t lt = cursor.last_lt_before(marker);
    const size_t gt = cursor.find_from(cursor.next_gt, ">", marker);
    // A tag cannot hold "<": a marker whose tag meets one before its ">" has
    // no end, and the tag after it is not read as its own.
    const bool closed = gt != std::string_view::npos && gt < cursor.find_from(cursor.next_lt, "<", marker);
    if (link && !used && lt != std::string_view::npos && closed) {
      const std::string& title = brave_title(page, cursor, lt, gt);
      if (!title.empty()) {
        std::string snippet = brave_snippet(page, after, next == std::string_view::npos ? page.size() : next);
        results.push_back({take_chars(title, kTitleChars), *link, snippet, snippet});
      }
    }
    marker = next;
  }
  return results;
}

std::optional<std::string_view> attribute_value(std::string_view tag, std::string_view name) {
  for (const char quote : {'"', '\''}) {
    const std::string opening = std::string(name) + "=" + quote;
    const size_t at = tag.find(opening);
    if (at == std::string_view::npos) continue;
    const size_t start = at + opening.size();
    const size_t end = tag.find(quote, start);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(start, end - start);
  }
  return std::nullopt;
}

Result<std::vector<SearchResult>> brave_search(std::string_view query, const FetchEnv& env,
                                               const CancellationToken* token, const WebSearchConfig& config) {
  FetchRequest request;
  request.url = fmt::format("https://{}/search?{}", config.brave_host,
                            encode_form({{"q", std::string(query)}, {"source", "web"}}));
  const std::string page = RZ_TRY(search_page(std::move(request), env, token));
  auto results = parse_brave_page(page, config.brave_host, token);
  if (token != nullptr && token->is_cancelled()) return fail(coded_error(codes::kCancelled, "web search cancelled"));
  return results;
}

namespace {

constexpr std::string_view kClassOpening = "class=\"";
constexpr std::string_view kBlockMarkers[] = {"result ", "result\"", "result--ad", "web-result"};
constexpr std::string_view kRecencyWords[] = {
    "آخر",  "اخر",    "احدث",   "أحدث",    "الأحدث", "الأخير",       "الأخيرة",        "حديث",
    "حالي", "latest", "newest", "current", "recent", "last version", "latest version",
};

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::vector<size_t> block_starts(std::string_view page) {
  std::vector<size_t> starts;
  for (size_t at = page.find(kClassOpening); at != std::string_view::npos;
       at = page.find(kClassOpening, at + kClassOpening.size())) {
    const std::string_view value = page.substr(at + kClassOpening.size());
    for (const auto marker : kBlockMarkers) {
      if (value.starts_with(marker)) {
        starts.push_back(at);
        break;
      }
    }
  }
  return starts;
}

// The target of the engine's redirect link, when one of its uddg pairs holds
// a usable link.
std::optional<std::string> redirect_target(std::string_view link, std::string_view own_host) {
  const size_t question = link.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = link.substr(question + 1);
  for (;;) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("uddg=")) {
      std::string target = utf8_lossy(percent_decode(pair.substr(5)));
      if (is_result_link(target, own_host)) return target;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// The link of a block, unwrapped from a redirect, or nothing when the block
// has no usable one.
std::optional<std::string> block_link(std::string_view tag, std::string_view own_host) {
  const auto href = attribute_value(tag, "href");
  if (!href) return std::nullopt;
  std::string link = decode_entities(*href);
  if (link.starts_with("//")) link = "https:" + link;
  if (auto target = redirect_target(link, own_host)) return target;
  if (link.find(std::string(own_host) + "/") != std::string::npos || !is_result_link(link, own_host)) {
    return std::nullopt;
  }
  return link;
}

std::optional<SearchResult> duckduckgo_block(std::string_view block, std::string_view own_host) {
  const std::string_view value = block.substr(kClassOpening.size());
  const std::string_view classes = value.substr(0, value.find('"'));
  if (classes.find("result--ad") != std::string_view::npos || classes.find("sponsored") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto anchor = class_element_text(block, "result__a");
  if (!anchor) return std::nullopt;
  auto link = block_link(anchor->tag, own_host);
  if (!link) return std::nullopt;
  const std::string title = html_to_text(anchor->inner);
  if (title.empty()) return std::nullopt;
  std::string snippet;
  if (const auto s = class_element_text(block, "result__snippet"))
    snippet = take_chars(html_to_text(s->inner), kSnippetChars);
  return SearchResult{take_chars(title, kTitleChars), std::move(*link), snippet, snippet};
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_result_link(std::string_view link, std::string_view own_host) {
  const std::string lower = ascii_lowercase(link);
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) return false;
  const std::string own = "://" + std::string(own_host);
  const std::string www = "://www." + std::string(own_host);
  return lower.find(own) == std::string::npos && lower.find(www) == std::string::npos;
}

std::optional<ClassElement> class_element_text(std::string_view html, std::string_view name) {
  auto edge = [](char c) { return c == ' ' || c == '"' || c == '\''; };
  // "<" and ">" positions are carried forward: later occurrences reuse them.
  size_t lt = std::string_view::npos, lt_scanned = 0, gt = std::string_view::npos;
  bool gt_known = false;
  for (size_t at = html.find(name); at != std::string_view::npos; at = html.find(name, at + name.size())) {
    const size_t after = at + name.size();
    if (at == 0 || after >= html.size() || !edge(html[at - 1]) || !edge(html[after])) continue;
    for (; lt_scanned < at; ++lt_scanned) {
      if (html[lt_scanned] == '<') lt = lt_scanned;
    }
    if (lt == std::string_view::npos) return std::nullopt;
    if (html.substr(lt).starts_with("</")) continue;
    if (!gt_known || (gt != std::string_view::npos && gt < lt)) gt = html.find('>', lt);
    gt_known = true;
    if (gt == std::string_view::npos) return std::nullopt;
    size_t name_end = lt + 1;
    while (name_end < html.size() && html[name_end] != '>' && html[name_end] != '/' &&
           !is_unicode_white_space(static_cast<unsigned char>(html[name_end]))) {
      ++name_end;
    }
    if (name_end == lt + 1) continue;
    const std::string closing = "</" + std::string(html.substr(lt + 1, name_end - lt - 1)) + ">";
    const size_t close = html.find(closing, gt + 1);
    const size_t end = close == std::string_view::npos ? html.size() : close;
    return ClassElement{html.substr(lt, gt - lt + 1), html.substr(gt + 1, end - gt - 1)};
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> duckduckgo_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> form{{"q", std::string(query)}};
  const std::string lower = unicode_lower(query);
  for (const auto word : kRecencyWords) {
    if (lower.find(word) != std::string::npos) {
      form.emplace_back("df", "y");
      break;
    }
  }
  return form;
}

std::vector<SearchResult> parse_duckduckgo_page(std::string_view page, std::string_view own_host) {
  std::vector<SearchResult> results;
  const std::vector<size_t> starts = block_starts(page);
  for (size_t i = 0; i < starts.size() && results.size() < kMaxResults; ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : page.size();
    auto result = duckduckgo_block(page.substr(starts[i], end - starts[i]), own_host);
    if (!result) continue;
    const bool used = std::any_of(results.begin(), results.end(), [&](const auto& r) { return r.url == result->url; });
    if (!used) results.push_back(std::move(*result));
  }
  return results;
}

Result<std::vector<SearchResult>> duckduckgo_search(std::string_view query, const FetchEnv& env,
                                                    const CancellationToken* token, const WebSearchConfig& config) {
  FetchRequest request;
  request.url = fmt::format("https://{}/html/", config.duckduckgo_endpoint_host);
  request.form = duckduckgo_form(query);
  const std::string page = RZ_TRY(search_page(std::move(request), env, token));
  return parse_duckduckgo_page(page, config.duckduckgo_own_host);
}

}  // namespace zedevared_uzo::web_search
