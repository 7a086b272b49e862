#include "web_search/page_text.h"

#include "core/text.h"
#include "web_search/guarded_fetch.h"
#include "web_search/html_text.h"

namespace zedevared_uzo::web_search {

namespace {

constexpr std::chrono::milliseconds kPageTimeout{6'000};
constexpr size_t kPageLimit = 400'000;
constexpr size_t kMinChars = 80;
constexpr size_t kMaxChars = 1'400;

}  // namespace

bool is_text_content_type(const std::string* value) {
  if (value == nullptr) return true;
  for (unsigned char c : *value) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return true;
  }
  const std::string lower = ascii_lowercase(*value);
  return lower.empty() || lower.find("html") != std::string::npos || lower.find("text/plain") != std::string::npos ||
         lower.find("xml") != std::string::npos;
}

std::optional<std::string> page_text(std::string_view html) {
  std::string cleaned = remove_elements(html, "script");
  cleaned = remove_elements(cleaned, "style");
  cleaned = remove_elements(cleaned, "noscript");
  auto region = find_element(cleaned, "article");
  if (!region) region = find_element(cleaned, "main");
  std::string text = html_to_text(region.value_or(cleaned));
  if (utf8_char_count(text) < kMinChars) text = html_to_text(cleaned);
  text = take_chars(text, kMaxChars);
  if (utf8_char_count(text) < kMinChars) return std::nullopt;
  return text;
}

std::optional<std::string> fetch_page_text(const std::string& url, const FetchEnv& env,
                                           const CancellationToken* token) {
  FetchRequest request;
  request.url = url;
  request.timeout = kPageTimeout;
  request.limit = kPageLimit;
  request.accept_head = [](const platform::HttpResponseHead& head) {
    return is_text_content_type(head.header("content-type"));
  };
  auto fetched = fetch_text(request, env, token);
  if (!fetched || !fetched->accepted) return std::nullopt;
  return page_text(utf8_lossy(fetched->body));
}

}  // namespace zedevared_uzo::web_search
