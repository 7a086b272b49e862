#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cancellation.h"
#include "core/result.h"
#include "models/engine_types.h"
#include "platform/process.h"

namespace zedevared_uzo::models {

class EngineManager;

// Starts one server and waits until its health endpoint answers. Called by
// ensure_engine under the start lock.
Result<RunningServer> start_engine(EngineManager& manager, const ServerOptions& options, const EngineConfig& config,
                                   ServerRole role, bool graphics_offload, const CancellationToken* token = nullptr);

// "cancelled": a start abandoned because the reply that wanted it stopped.
AppError start_cancelled();

// One launch, as the command line describes it.
struct LaunchSpec {
  fs::path model_path;
  std::string model_key;
  fs::path credential_file;
  uint32_t context = 0;
  uint32_t threads = 0;
  uint16_t port = 0;
  bool embedding = false;
  bool graphics_offload = false;
};

// The arguments of a llama-server launch, program name excluded. Paths are
// passed as their bytes. Reads the flag table for a chat launch and for a
// launch without graphics offload.
std::vector<std::string> build_engine_arguments(const LaunchSpec& spec);

// The child's environment: this program's environment without any
// LLAMA_ARG_* variable and LLAMA_API_KEY, with the executable's directory put
// first in PATH and LD_LIBRARY_PATH. An executable directory containing ":"
// leaves both as inherited; LD_LIBRARY_PATH never gets an empty entry.
std::vector<platform::EnvVar> engine_environment(const fs::path& executable, std::vector<platform::EnvVar> inherited);
}  // namespace zedevared_uzo::models
