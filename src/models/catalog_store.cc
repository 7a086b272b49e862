#include "models/catalog_store.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "models/download.h"
#include "platform/fs.h"

namespace zedevared_uzo::models {

namespace fs = std::filesystem;

namespace {

std::atomic<int64_t> g_catalog_timeout_ms{kCatalogFetchTimeout.count()};

// The remote document when it arrives and parses; it is then also cached.
std::optional<Catalog> fetch_catalog(std::string_view url, const fs::path& cache_path,
                                     const platform::HttpClient& http) {
  platform::HttpRequest request;
  request.url = std::string(url);
  request.timeout = std::chrono::milliseconds(g_catalog_timeout_ms.load());
  auto response = http.fetch(request, nullptr, kCatalogMaxBody);
  if (response && response->head.status >= 400 && response->head.status <= 599) {
    platform::HttpResponseHead head = response->head;
    head.url = address_for_log(head.url);
    response = fail(http_status_error(head));
  }
  if (!response) {
    // The client's texts may quote the address as given.
    const std::string safe = address_for_log(url);
    std::string text = to_string(response.error());
    for (size_t at = 0; !url.empty() && (at = text.find(url, at)) != std::string::npos; at += safe.size()) {
      text.replace(at, url.size(), safe);
    }
    log::get("zedevared_uzo::models::catalog")->warn("catalog fetch from {} failed: {}", safe, text);
    return std::nullopt;
  }
  const std::string text = utf8_lossy(response->body);
  auto catalog = parse_catalog(text);
  if (!catalog) return std::nullopt;
  // Written whole or not at all: two refreshes may overlap.
  (void)platform::durable_write(cache_path, text);
  return std::move(*catalog);
}

}  // namespace

std::string address_for_log(std::string_view url) {
  // A "://" after the first "/", "?" or "#" belongs to the path or query.
  size_t authority = url.find("://");
  authority = authority != std::string_view::npos && authority < url.find_first_of("/?#") ? authority + 3 : 0;
  const std::string_view kept = url.substr(0, url.find_first_of("?#", authority));
  const size_t authority_end = std::min(kept.find_first_of("/\\", authority), kept.size());
  const size_t at = kept.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(kept);
  return std::string(kept.substr(0, authority)) + std::string(kept.substr(authority + at + 1));
}

ScopedCatalogFetchTimeout::ScopedCatalogFetchTimeout(std::chrono::milliseconds timeout) {
  g_catalog_timeout_ms = timeout.count();
}

ScopedCatalogFetchTimeout::~ScopedCatalogFetchTimeout() { g_catalog_timeout_ms = kCatalogFetchTimeout.count(); }

Catalog load_catalog(std::string_view url, const fs::path& cache_path, const platform::HttpClient& http, bool fetch) {
  if (fetch && !trim_white_space(url).empty()) {
    if (auto fetched = fetch_catalog(url, cache_path, http)) return std::move(*fetched);
  }
  auto cached_text = platform::read_file(cache_path);
  if (!cached_text || !is_valid_utf8(*cached_text)) return parse_bundled_catalog();
  auto cached = parse_catalog(*cached_text);
  if (!cached) return parse_bundled_catalog();
  Catalog bundled = parse_bundled_catalog();
  return cached->version >= bundled.version ? std::move(*cached) : std::move(bundled);
}

void store_catalog(const SharedCatalog& target, Catalog catalog,
                   const std::function<void(const Catalog&)>& before_store) {
  if (before_store) before_store(catalog);
  std::unique_lock lock(target.lock);
  target.catalog = std::move(catalog);
}

Catalog copy_catalog(const SharedCatalog& source) {
  std::shared_lock lock(source.lock);
  Catalog copy;
  copy.version = source.catalog.version;
  copy.default_chat_model = source.catalog.default_chat_model;
  copy.default_embedding_model = source.catalog.default_embedding_model;
  copy.models = clone_catalog_models(source.catalog.models);
  return copy;
}

}  // namespace zedevared_uzo::models
