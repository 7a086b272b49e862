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
// server agrees), checks its length and digest, and moves it into place.
// Progress goes to `emit` at most every 250 ms, plus the first chunk and the
// end. A cancelled token, before or during the request, ends it with the
// coded error "cancelled" and keeps the part file.
Status run_transfer(const platform::HttpClient& http, const DownloadTarget& target, const CancellationToken& token,
                    const DownloadEventSink& emit);

// The SHA-256 of a file as 64 lower-case hex digits, read in 1 MiB blocks.
Result<std::string> hash_model_file(const std::filesystem::path& path);

// The failure of a 4xx or 5xx answer: "HTTP status client error (404 Not
// Found) for url (<address>)".
AppError http_status_error(const platform::HttpResponseHead& head);

// Whether two hex digests are equal, letters compared without case.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace zedevared_uzo::models
