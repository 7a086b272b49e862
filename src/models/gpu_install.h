#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "models/engine_types.h"
#include "platform/http_client.h"

namespace zedevared_uzo::models {

class EngineManager;

// Where release archives of the engine are downloaded from: the publisher's
// release downloads, followed by "/<tag>/<asset>".
inline constexpr std::string_view kEngineReleaseEndpoint = "https://github.com/ggml-org/llama.cpp/releases/download";

// The largest engine archive accepted for download (exactly this is allowed).
inline constexpr uint64_t kEngineArchiveLimit = 83'886'080;

// Where the graphics build comes from. Tests replace both parts.
struct GpuEngineSource {
  std::string endpoint = std::string(kEngineReleaseEndpoint);
  // The `assets` object of a digest document; none: the embedded
  // catalog/engine-hashes.json.
  std::optional<Json> assets;
};

// The bytes of catalog/engine-hashes.json, embedded at build time.
std::string_view embedded_engine_hashes();

// The `assets` object of a digest document. Text that is no JSON fails with
// the Msg "catalog/engine-hashes.json"; a top level that is no object, or
// whose `assets` is missing or no object, with "engine hash assets". Nothing
// else is read.
Result<Json> parse_engine_hashes(std::string_view text);

// The embedded digests, parsed on first use; a broken document stops the
// process with its message.
const Json& engine_hash_manifest();
Json load_engine_hashes_or_die(std::string_view text);

// The trusted digest of an asset: its value must be a text of exactly 64
// hexadecimal digits (either case); answered in lower case. None otherwise.
std::optional<std::string> trusted_digest(const Json& assets, std::string_view asset);

// The graphics build for this computer's backend and architecture.
struct GpuBuild {
  std::string asset;     // "llama-b11905-bin-ubuntu-vulkan-x64.tar.gz"
  std::string identity;  // the VERSION label, "b11905-vulkan-linux-x64"
};
// Builds exist for "x64" only; any other architecture is the Msg "no
// llama.cpp build for linux/<arch>".
Result<GpuBuild> gpu_build_for(EngineBackend backend, std::string_view arch);

// "x64", "arm64", or the compiler's name for another architecture.
std::string_view machine_architecture();

// True when this computer's graphics build (for `backend` on `arch`) has a
// trusted digest in the source's assets, so that an install can complete;
// false for the CPU backend and for an architecture without builds.
bool gpu_build_trusted(const GpuEngineSource& source, EngineBackend backend, std::string_view arch);

// Checks the archive's SHA-256 against `expected` (white space around it and
// letter case ignored). Coded "engine_integrity": "could not hash the engine
// archive: {}" or "downloaded engine archive did not match the trusted
// SHA-256". The archive is removed on any failure.
Status hash_engine_archive(const fs::path& archive, std::string_view expected);

// What an install works with.
struct GpuInstallPlace {
  const platform::HttpClient& http;
  EngineManager& engine;
  fs::path profile_root;  // the build goes to its "engine" folder
  fs::path caches;        // holds the private download folder while it runs
  const GpuEngineSource& source;
  EngineBackend backend;  // what the graphics probe found
};

// Downloads, verifies, unpacks and installs the graphics build, then switches
// the engine to it with the CPU build as the fallback, and answers the engine
// status. An installed build with the right label is used without a request.
// One install runs at a time; a second waits and then starts from the top.
// Coded "gpu_unavailable" on a computer without a graphics backend,
// "engine_integrity" for a digest, size or archive refusal; Http and Io
// errors as they come. The engine is unchanged on any failure.
Result<EngineStatus> install_gpu_engine(const GpuInstallPlace& place);

}  // namespace zedevared_uzo::models
