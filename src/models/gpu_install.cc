/*
 * Fetches a graphics build of the engine, checks it against a digest from the embedded or supplied
 * asset list, and switches the engine over to it. install_gpu_engine skips the fetch when a build
 * with the right label is already in place; otherwise the archive passes through download,
 * hashing, unpacking and installing, each step starting only if the one before succeeded. The
 * digest is looked up before the request, so an asset without one causes no network traffic. The
 * engine's configuration is written last, after every step that can return an error.
 */
#include "models/gpu_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/blocking_pool.h"
#include "core/error_codes.h"
#include "core/text.h"
#include "models/download.h"
#include "models/engine.h"
#include "models/engine_archive.h"
#include "models/engine_install.h"
#include "platform/fs.h"

namespace zedevared_uzo::models {

namespace {

using namespace std::chrono_literals;

AppError too_large() { return integrity_error("engine archive exceeds the size limit"); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text of an error without its kind in front ("io: ").
std::string error_text(const AppError& error) {
  if (const auto* io = error.as<AppError::Io>()) return io->message;
  return to_string(error);
}

// Streams the archive to a new file, refusing more than the limit (declared
// or counted). A refused or failed download leaves the partial file to the
// caller's folder.
Status download_engine_archive(const platform::HttpClient& http, const std::string& url, const fs::path& archive) {
  platform::FileWriter file = RZ_TRY(platform::FileWriter::create_new(archive));
  platform::HttpRequest request;
  request.url = url;
  request.timeout = 180s;
  uint64_t total = 0;
  // Runs on the response head, so an error status is refused before its body could be stored as an
  // archive. A declared length is checked only if there is one, which is why on_piece counts as
  // well.
  const platform::HttpClient::HeadHandler on_head = [](const platform::HttpResponseHead& head) -> Status {
    if (head.status >= 400 && head.status <= 599) return fail(http_status_error(head));
    if (head.content_length && *head.content_length > kEngineArchiveLimit) return fail(too_large());
    return {};
  };
  const platform::HttpClient::PieceHandler on_piece = [&](std::string_view piece) -> Status {
    total += piece.size();
    // Tested before the write, so the file does not grow past the limit: a total of exactly
    // 83,886,080 bytes is still written, one byte more is refused.
    if (total > kEngineArchiveLimit) return fail(too_large());
    return file.write(piece);
  };
  auto head = http.stream(request, nullptr, on_head, on_piece);
  // A failed stream closes and deletes the partial file here, then passes the error on unchanged.
  // A failed sync further down does not, and leaves the file to the removal of the scratch folder.
  if (!head) {
    file.close();
    platform::remove_quietly(archive);
    return fail(std::move(head.error()));
  }
  RZ_CHECK(file.sync());
  file.close();
  return {};
}

// The pool that runs extractions, so that they never hold a command's thread
// busy with more than a wait. Never destroyed: a late extraction may still
// run while the process exits.
BlockingPool& extraction_pool() {
  static BlockingPool* pool = new BlockingPool(1);
  return *pool;
}

// Waits for the extraction to end. The task holds its own copies of both paths, so it does not
// refer to this frame, and an exception from submitting or running it is turned into an error
// status like other failures.
Status extract_on_pool(const fs::path& archive, const fs::path& staging) {
  try {
    return extraction_pool().submit([archive, staging] { return extract_engine_archive(archive, staging); }).get();
  } catch (const std::exception& e) {
    return fail(message_error(e.what()));
  }
}

// Installs the unpacked build found in the staging folder; the installed
// server's path.
Result<fs::path> install_unpacked(const fs::path& staging, const GpuBuild& build, const fs::path& install) {
  const std::optional<fs::path> server = find_llama_server(staging, kEngineExecutable);
  if (!server) return fail(integrity_error(fmt::format("{} not found in {}", kEngineExecutable, build.asset)));
  // The location of the server comes from the archive's contents, so it must lie inside the
  // staging folder before its parent folder is used as the source of the install.
  if (!is_within_directory(staging, *server)) {
    return fail(integrity_error("extracted llama-server is outside the staging directory"));
  }
  if (!server->has_parent_path()) return fail(message_error("llama-server has no parent directory"));
  // The source is the folder that holds the server, however deeply the archive nests it. The
  // identity goes along so that a later engine_build_installed call can recognise this build.
  RZ_CHECK(install_engine_files(server->parent_path(), install, build.identity));
  return install / kEngineExecutable;
}

// Steps from the trusted digest to the installed build. The download and the
// unpacked tree live in a private folder of the profile's caches, removed
// whatever the outcome.
Result<fs::path> download_and_install(const GpuInstallPlace& place, const GpuBuild& build, const fs::path& install) {
  const Json& assets = place.source.assets ? *place.source.assets : engine_hash_manifest();
  const std::optional<std::string> digest = trusted_digest(assets, build.asset);
  if (!digest) return fail(integrity_error(fmt::format("no trusted SHA-256 for {}", build.asset)));
  // Trailing slashes are dropped so that an endpoint ending in "/" or "//" still joins the tag
  // with a single slash.
  std::string endpoint = place.source.endpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  const std::string url = fmt::format("{}/{}/{}", endpoint, kEngineBuild, build.asset);
  install_log()->info("downloading {}", url);

  // This object owns the folder that holds both the archive and the staging tree, so the build
  // must have reached the install folder before this function returns.
  const platform::PrivateTempDir scratch = RZ_TRY(platform::PrivateTempDir::create(place.caches, "engine-install-"));
  const fs::path archive = scratch.path() / build.asset;
  const fs::path staging = scratch.path() / "staging";
  RZ_CHECK(download_engine_archive(place.http, url, archive));
  // Hashing has to stay ahead of extraction: bytes that do not match the digest must not reach the
  // unpacker.
  RZ_CHECK(hash_engine_archive(archive, *digest));
  RZ_CHECK(extract_on_pool(archive, staging));
  return install_unpacked(staging, build, install);
}

}  // namespace

Result<Json> parse_engine_hashes(std::string_view text) {
  // The last argument turns parse exceptions off. Broken text then comes back as a discarded
  // value, which keeps it apart from sound JSON of the wrong shape.
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail(message_error("catalog/engine-hashes.json"));
  if (!doc.is_object()) return fail(message_error("engine hash assets"));
  const auto assets = doc.find("assets");
  if (assets == doc.end() || !assets->is_object()) return fail(message_error("engine hash assets"));
  return *assets;
}

Json load_engine_hashes_or_die(std::string_view text) {
  auto parsed = parse_engine_hashes(text);
  if (parsed) return std::move(*parsed);
  std::fprintf(stderr, "%s\n", to_string(parsed.error()).c_str());
  std::fflush(stderr);
  std::abort();
}

const Json& engine_hash_manifest() {
  // A local static is initialised once even when several threads arrive together, and callers may
  // keep the reference until the process exits.
  static const Json assets = load_engine_hashes_or_die(embedded_engine_hashes());
  return assets;
}

std::optional<std::string> trusted_digest(const Json& assets, std::string_view asset) {
  const auto it = assets.find(std::string(asset));
  if (it == assets.end() || !it->is_string()) return std::nullopt;
  const std::string& digest = it->get_ref<const std::string&>();
  // An entry of 63 digits, or one with a "g" in it, gets the same answer as a missing asset, so a
  // malformed entry blocks an install.
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex_digit)) return std::nullopt;
  return ascii_lowercase(digest);
}

std::string_view machine_architecture() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

Result<GpuBuild> gpu_build_for(EngineBackend backend, std::string_view arch) {
  if (arch != "x64") return fail(message_error(fmt::format("no llama.cpp build for linux/{}", arch)));
  // For kVulkan on x64 the name contains "ubuntu-vulkan-x64"; for any other backend the middle
  // part is empty and it contains "ubuntu-x64".
  const std::string_view kind = backend == EngineBackend::kVulkan ? "vulkan-" : "";
  return GpuBuild{fmt::format("llama-{}-bin-ubuntu-{}{}.tar.gz", kEngineBuild, kind, arch),
                  expected_engine_label(backend)};
}

Status hash_engine_archive(const fs::path& archive, std::string_view expected) {
  const Result<std::string> digest = hash_model_file(archive);
  if (!digest) {
    platform::remove_quietly(archive);
    // The kind is stripped from the inner error so that the final message carries one prefix, not
    // two.
    return fail(integrity_error(fmt::format("could not hash the engine archive: {}", error_text(digest.error()))));
  }
  if (!same_digest(*digest, trim_white_space(expected))) {
    platform::remove_quietly(archive);
    return fail(integrity_error("downloaded engine archive did not match the trusted SHA-256"));
  }
  return {};
}

// Uses the same build naming and digest lookup as the install, so both agree on whether a digest
// exists, without touching the network or the archive.
bool gpu_build_trusted(const GpuEngineSource& source, EngineBackend backend, std::string_view arch) {
  if (backend == EngineBackend::kCpu) return false;
  const Result<GpuBuild> build = gpu_build_for(backend, arch);
  if (!build) return false;
  const Json& assets = source.assets ? *source.assets : engine_hash_manifest();
  return trusted_digest(assets, build->asset).has_value();
}

Result<EngineStatus> install_gpu_engine(const GpuInstallPlace& place) {
  // One install at a time: a second call waits, then finds the build the
  // first one installed.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  const EngineConfig before = place.engine.config();
  // A recorded CPU build takes precedence over the current binary. After a first switch the
  // current binary is the graphics build, and a repeated install must not record that as the
  // fallback.
  const std::optional<fs::path> cpu_build = before.cpu_binary ? before.cpu_binary : before.binary;
  if (place.backend == EngineBackend::kCpu) {
    return fail(coded_error(codes::kGpuUnavailable, "this computer has no optional GPU engine"));
  }
  const GpuBuild build = RZ_TRY(gpu_build_for(place.backend, machine_architecture()));
  const fs::path install = place.profile_root / "engine";
  fs::path server = install / kEngineExecutable;
  if (!engine_build_installed(install, build.identity)) server = RZ_TRY(download_and_install(place, build, install));

  std::error_code ec;
  // With the error code argument a path that cannot be examined counts as no file instead of
  // throwing. A CPU build that has gone is left out of the new configuration.
  const bool keep_cpu = cpu_build && fs::is_regular_file(*cpu_build, ec);
  // The configuration goes in before readiness is published and the snapshot taken, so that the
  // returned status describes the new build.
  place.engine.set_config(EngineConfig{server, keep_cpu ? cpu_build : std::nullopt, place.backend});
  place.engine.publish_ready(true);
  return place.engine.engine_snapshot();
}

}  // namespace zedevared_uzo::models
