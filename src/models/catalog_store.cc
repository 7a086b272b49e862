#include "models/catalog_store.h"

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
    response = fail(http_status_error(response->head));
  }
  if (!response) {
    log::get("zedevared_uzo::models::catalog")->warn("catalog fetch failed: {}", to_string(response.error()));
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
