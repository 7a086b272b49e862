#include "models/download.h"
#include "core/saturating.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "core/error_codes.h"
#include "core/log.h"
#include "core/text.h"
#include "models/memory_assessment.h"
#include "models/model_key.h"
#include "platform/fs.h"

namespace zedevared_uzo::models {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr size_t kHashBlock = 1 << 20;

std::atomic<int64_t> g_download_stall_ms{kDownloadStallLimit.count()};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Whether a Content-Range value ("bytes <first>-<last>/<size>") starts at
// `offset`. A missing or unreadable value does not.
bool range_starts_at(const std::string* value, uint64_t offset) {
  if (value == nullptr) return false;
  std::string_view text = *value;
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  text = trim_white_space(text);
  uint64_t first = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != '-') return false;
  return first == offset;
}

// The refusal of an answer that announces another file than the catalog's:
// the file would fail its check only after the whole body had been written.
AppError announced_size_error(uint64_t announced, uint64_t expected) {
  return coded_error(codes::kChecksum,
                     fmt::format("the server announced {} bytes where {} are expected", announced, expected));
}

// Opens the part file for an answer's head and sets the expected total: a
// 206 that starts at `offset` appends to it, any other success truncates it
// (and `offset` becomes 0). An answer whose stated length makes a file of
// another size than the catalog's is refused before anything is written.
Result<platform::FileWriter> open_part(const platform::HttpResponseHead& head, const DownloadTarget& target,
                                       uint64_t& offset, uint64_t& total) {
  if (head.status >= 400 && head.status <= 599) return fail(http_status_error(head));
  bool append = false;
  if (head.status == 206) {
    // Appending a range that starts elsewhere would corrupt the file: the
    // part is dropped and the next attempt starts over.
    if (!range_starts_at(head.header("content-range"), offset)) {
      platform::remove_quietly(target.part_path);
      return fail(AppError::http(
          0, fmt::format("the server sent a range other than the one asked for (from byte {})", offset)));
    }
    append = true;
    total = saturating_add(offset, head.content_length ? *head.content_length : target.size_bytes - offset);
  } else {
    offset = 0;
    total = head.content_length.value_or(target.size_bytes);
  }
  if (total != target.size_bytes) {
    // A range of another length would be refused the same way on every
    // retry: the part is dropped so that the next attempt starts over.
    if (append) platform::remove_quietly(target.part_path);
    return fail(announced_size_error(total, target.size_bytes));
  }
  return platform::FileWriter::open(target.part_path, append);
}

// Streams the body into the part file from `offset` (0: from the start).
Status stream_part(const platform::HttpClient& http, const DownloadTarget& target, uint64_t offset,
                   const CancellationToken& token, const DownloadEventSink& emit) {
  platform::HttpRequest request;
  request.url = target.url;
  if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  // A host that goes silent ends the attempt; what arrived stays for the next.
  request.stall_limit = std::chrono::milliseconds(g_download_stall_ms.load());

  std::optional<platform::FileWriter> out;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  Clock::time_point start;
  Clock::time_point last_progress;

  const auto on_head = [&](const platform::HttpResponseHead& head) -> Status {
    out = RZ_TRY(open_part(head, target, offset, total));
    downloaded = offset;
    start = Clock::now();
    last_progress = start - std::chrono::seconds(1);
    emit(DownloadProgress{downloaded, total, 0.0});
    return {};
  };

  const auto on_data = [&](std::string_view chunk) -> Status {
    if (!out) return fail(AppError::io_message("the part file is not open"));
    // A body that runs past the expected size is another file (or an
    // endless one): it ends here, before it can fill the disk, and its
    // part is dropped so that the next attempt starts over.
    if (chunk.size() > total - downloaded) {
      out.reset();
      platform::remove_quietly(target.part_path);
      return fail(coded_error(codes::kChecksum, fmt::format("the server sent more than the expected {} bytes", total)));
    }
    RZ_CHECK(out->write(chunk));
    downloaded += chunk.size();
    const auto now = Clock::now();
    if (now - last_progress >= kProgressInterval) {
      const double elapsed = std::max(std::chrono::duration<double>(now - start).count(), 0.001);
      emit(DownloadProgress{downloaded, total, static_cast<double>(downloaded - offset) / elapsed});
      last_progress = now;
    }
    return {};
  };

  auto head = http.stream(request, &token, on_head, on_data);
  if (!head) {
    if (head.error().is_coded(codes::kCancelled)) {
      // What arrived so far stays for the next attempt.
      out.reset();
      return fail(coded_error(codes::kCancelled, "download cancelled"));
    }
    return fail(std::move(head.error()));
  }
  if (!out) return fail(AppError::http(0, "the response ended before its head"));
  out->close();
  // A body that ends early must not pass for a finished file; the part
  // stays so that the next attempt continues from it.
  if (downloaded < total) {
    return fail(AppError::http(0, fmt::format("the download ended early: {} of {} bytes", downloaded, total)));
  }
  emit(DownloadProgress{downloaded, total, 0.0});
  return {};
}

// The size of the part file when it is a regular file of its own; a link or
// anything else at its path is no resume point (and is refused when opened).
uint64_t part_size(const fs::path& part) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(part, ec))) return 0;
  const uint64_t size = fs::file_size(part, ec);
  return ec ? 0 : size;
}

// Without a digest the catalog's size is the only check of a finished file:
// a body that matched its own length but not the catalog's is another file.
// Such a part is dropped, so that the next attempt starts over.
Status check_part_size(const DownloadTarget& target) {
  const uint64_t size = part_size(target.part_path);
  if (size == target.size_bytes) return {};
  platform::remove_quietly(target.part_path);
  return fail(
      coded_error(codes::kChecksum, fmt::format("the download ended with {} of {} bytes", size, target.size_bytes)));
}

// Checks the part file against the catalog's digest; a mismatch drops it.
Status verify_digest(const DownloadTarget& target, const DownloadEventSink& emit) {
  emit(DownloadVerifying{});
  Result<std::string> digest = fail(message_error("the digest job did not run"));
  try {
    // Hashing runs on a worker thread of its own; this task waits for it.
    digest = std::async(std::launch::async, hash_model_file, target.part_path).get();
  } catch (const std::exception& e) {
    return fail(message_error(e.what()));
  }
  if (!digest) return fail(std::move(digest.error()));
  if (!same_digest(*digest, *target.sha256)) {
    platform::remove_quietly(target.part_path);
    return fail(coded_error(codes::kChecksum, "downloaded file is corrupted, please try again"));
  }
  return {};
}

}  // namespace

ScopedDownloadStallLimit::ScopedDownloadStallLimit(std::chrono::milliseconds limit) {
  g_download_stall_ms = limit.count();
}

ScopedDownloadStallLimit::~ScopedDownloadStallLimit() { g_download_stall_ms = kDownloadStallLimit.count(); }

Json to_json(const DownloadEvent& event) {
  Json out = Json::object();
  std::visit(Overloaded{
                 [&](const DownloadProgress& p) {
                   out["type"] = "progress";
                   out["downloaded"] = p.downloaded;
                   out["total"] = p.total;
                   out["bytesPerSec"] = p.bytes_per_sec;
                 },
                 [&](const DownloadVerifying&) { out["type"] = "verifying"; },
                 [&](const DownloadDone& d) {
                   out["type"] = "done";
                   out["key"] = d.key;
                 },
                 [&](const DownloadFailed& f) {
                   out["type"] = "error";
                   out["message"] = f.message;
                 },
                 [&](const DownloadCancelled&) { out["type"] = "cancelled"; },
             },
             event);
  return out;
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

Result<std::string> hash_model_file(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(AppError::io("open " + path.string(), errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(AppError::io_message("cannot start a SHA-256 digest"));
  }
  std::vector<unsigned char> buffer(kHashBlock, 0);
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) {
      return fail(AppError::io_message("SHA-256 digest failed"));
    }
    if (n < buffer.size()) {
      if (std::ferror(file.get())) return fail(AppError::io("read " + path.string(), errno));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return fail(AppError::io_message("SHA-256 digest failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

Status run_transfer(const platform::HttpClient& http, const DownloadTarget& target, const CancellationToken& token,
                    const DownloadEventSink& emit) {
  uint64_t offset = part_size(target.part_path);
  if (offset > target.size_bytes) {
    std::error_code ec;
    if (!fs::remove(target.part_path, ec) && ec) {
      return fail(AppError::io("remove " + target.part_path.string(), ec.value()));
    }
    offset = 0;
  }
  if (offset < target.size_bytes) RZ_CHECK(stream_part(http, target, offset, token, emit));

  const bool has_digest = target.sha256 && !target.sha256->empty();
  RZ_CHECK(has_digest ? verify_digest(target, emit) : check_part_size(target));

  // The data reaches the disk before the file takes its installed name.
  return platform::durable_rename(target.part_path, target.final_path);
}

namespace {

// The transfer target of a catalog file and its model's kind, read under the
// catalog's read lock.
Result<std::pair<DownloadTarget, ModelKind>> catalog_target(const SharedCatalog& catalog, std::string_view model_id,
                                                            std::string_view quant, const std::string& key) {
  std::shared_lock lock(catalog.lock);
  const CatalogModel* model = find_catalog_model(catalog.catalog.models, model_id);
  if (model != nullptr) {
    for (const auto& file : model->files) {
      if (file.quant != quant) continue;
      DownloadTarget target;
      target.url = file.url;
      target.size_bytes = file.size_bytes;
      target.sha256 = file.sha256;
      return std::pair{std::move(target), model->kind};
    }
  }
  return fail(coded_error(codes::kNotFound, key));
}

}  // namespace

Result<CatalogDownload> download_catalog_file(const DownloadPlace& place, std::string_view model_id,
                                              std::string_view quant, const DownloadEventSink& emit) {
  CatalogDownload result{fmt::format("{}@{}", model_id, quant)};
  auto [target, kind] = RZ_TRY(catalog_target(place.catalog, model_id, quant, result.key));
  result.kind = kind;
  // The key becomes a file name as it stands.
  RZ_CHECK(check_model_file_key(result.key));
  if (model_file_exists(place.models_dir, place.models_read_dir, result.key)) return result;
  auto task = place.downloads.register_task(result.key);
  if (!task) return fail(coded_error(codes::kBusy, "download already running"));

  target.final_path = model_file_path(place.models_dir, result.key);
  target.part_path = target.final_path.string() + ".part";
  const Status transfer = run_transfer(place.http, target, task->token(), emit);
  task.reset();
  if (!transfer) {
    if (transfer.error().is_coded(codes::kCancelled)) {
      emit(DownloadCancelled{});
      return fail(coded_error(codes::kCancelled, "download cancelled"));
    }
    emit(DownloadFailed{to_string(transfer.error())});
    return fail(transfer.error());
  }
  result.fetched = true;
  return result;
}

}  // namespace zedevared_uzo::models
