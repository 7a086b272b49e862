#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/cancellation.h"
#include "core/json.h"
#include "core/result.h"
#include "core/task_registry.h"
#include "models/catalog_store.h"
#include "platform/http_client.h"

namespace zedevared_uzo::models {

// The events of one download, sent on the call's channel.
struct DownloadProgress {
  uint64_t downloaded = 0;  // bytes in the part file so far
  uint64_t total = 0;       // the expected size of the finished file
  double bytes_per_sec = 0.0;
};
struct DownloadVerifying {};
struct DownloadDone {
  std::string key;
};
struct DownloadFailed {
  std::string message;  // the failure's display text
};
struct DownloadCancelled {};
using DownloadEvent =
    std::variant<DownloadProgress, DownloadVerifying, DownloadDone, DownloadFailed, DownloadCancelled>;

// {"type": "progress"|"verifying"|"done"|"error"|"cancelled", ...fields}.
Json to_json(const DownloadEvent& event);

// How long a download waits for the next byte of its answer (the head
// included) before it ends with a resumable error, its part file kept.
inline constexpr std::chrono::milliseconds kDownloadStallLimit{60'000};

// Replaces the stall limit while it lives (tests). Not nestable.
class ScopedDownloadStallLimit {
 public:
  explicit ScopedDownloadStallLimit(std::chrono::milliseconds limit);
  ~ScopedDownloadStallLimit();
  ScopedDownloadStallLimit(const ScopedDownloadStallLimit&) = delete;
  ScopedDownloadStallLimit& operator=(const ScopedDownloadStallLimit&) = delete;
};

// What one transfer fetches and where it puts it.
struct DownloadTarget {
  std::string url;
  uint64_t size_bytes = 0;            // the catalog's size
  std::optional<std::string> sha256;  // expected digest; none or empty: not checked
  std::filesystem::path part_path;    // "<key>.gguf.part"
  std::filesystem::path final_path;   // "<key>.gguf"
};

using DownloadEventSink = std::function<void(DownloadEvent)>;

// Fetches the file into its part file (continuing a partial one when the
// server agrees), checks it against the catalog and moves it into place. The
// check is the digest when there is one, else the size: a mismatch of either
// fails with the coded error "checksum" and drops the part file. The body is
// bounded by the catalog's size: an answer whose stated length makes another
// total (the kept bytes plus the length of a 206, the length of any other
// answer) fails with "checksum" before anything is written (a 206 of that
// kind drops the part file, which every retry would resume the same way),
// and a body that runs past the size fails with "checksum" at the chunk that
// passes it, its part file dropped. A host that sends nothing for the stall
// limit ends the transfer with an Http error, the part file kept. A link at
// the part path is refused, not followed.
// Progress goes to `emit` at most every 250 ms, plus the first chunk and the
// end. A cancelled token, before or during the request, ends it with the
// coded error "cancelled" and keeps the part file.
Status run_transfer(const platform::HttpClient& http, const DownloadTarget& target, const CancellationToken& token,
                    const DownloadEventSink& emit);

// Where a catalog download reads its catalog and puts its file.
struct DownloadPlace {
  const platform::HttpClient& http;
  SharedCatalog catalog;
  const std::filesystem::path& models_dir;  // the profile's writable model directory
  const std::optional<std::filesystem::path>& models_read_dir;
  TaskRegistry& downloads;  // running downloads, by model key
};

// A catalog file that is now installed.
struct CatalogDownload {
  std::string key;  // "<model id>@<quant>"
  ModelKind kind = ModelKind::kChat;
  bool fetched = false;  // false when the file was installed already
};

// Installs the catalog file of `model_id` and `quant` as "<key>.gguf" in the
// writable model directory, sending progress to `emit` and, on failure, the
// "cancelled" or "error" event. Coded "not_found" (no such catalog file),
// "invalid_model_key" (the key is no plain file name), "busy" (the key is
// downloading already), "cancelled", or the transfer's error. The "done"
// event is the caller's to send.
Result<CatalogDownload> download_catalog_file(const DownloadPlace& place, std::string_view model_id,
                                              std::string_view quant, const DownloadEventSink& emit);

// The SHA-256 of a file as 64 lower-case hex digits, read in 1 MiB blocks.
Result<std::string> hash_model_file(const std::filesystem::path& path);

// Whether two hex digests are equal, letters compared without case.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace zedevared_uzo::models
