#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <string_view>

#include "models/catalog.h"
#include "platform/http_client.h"

namespace zedevared_uzo::models {

// How long one catalog fetch may take, from connecting to the end of the body.
inline constexpr std::chrono::milliseconds kCatalogFetchTimeout{8'000};
// The largest catalog document that is read.
inline constexpr size_t kCatalogMaxBody = 8u << 20;

// Replaces the catalog fetch's time limit while it lives (tests). Not nestable.
class ScopedCatalogFetchTimeout {
 public:
  explicit ScopedCatalogFetchTimeout(std::chrono::milliseconds timeout);
  ~ScopedCatalogFetchTimeout();
  ScopedCatalogFetchTimeout(const ScopedCatalogFetchTimeout&) = delete;
  ScopedCatalogFetchTimeout& operator=(const ScopedCatalogFetchTimeout&) = delete;
};

// The application's current catalog and the lock that guards it. Readers
// hold the lock shared while they use the catalog; a store replaces the
// catalog whole under the exclusive lock.
struct SharedCatalog {
  std::shared_mutex& lock;
  Catalog& catalog;
};

// One catalog load: the remote document at `url` (when `fetch` and the
// address is not blank; a parsed document is also written to the cache),
// else the cache when it parses and is not older than the built-in copy,
// else the built-in copy. Never fails.
Catalog load_catalog(std::string_view url, const std::filesystem::path& cache_path, const platform::HttpClient& http,
                     bool fetch);

// Puts a catalog in place: `before_store` first (it hands the catalog to the
// tables that follow it, each under its own lock), then the catalog under the
// write lock. The catalog's lock is never held together with theirs.
void store_catalog(const SharedCatalog& target, Catalog catalog,
                   const std::function<void(const Catalog&)>& before_store = {});

// An address as it may appear in a log line: without user information,
// query or fragment, which may hold credentials. Touches nothing else.
std::string address_for_log(std::string_view url);

// A copy of the current catalog, taken under the read lock.
Catalog copy_catalog(const SharedCatalog& source);

}  // namespace zedevared_uzo::models
