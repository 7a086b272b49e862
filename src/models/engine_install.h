#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "models/engine_types.h"

namespace zedevared_uzo::models {

class EngineManager;

// The start-up choice of the engine build, run once in the background after
// the manager is built. `detected` is the hardware probe's graphics backend.
void startup_engine_check(const fs::path& profile_root, EngineManager& manager, EngineBackend detected);

// The CPU build shipped with the application: "llama/llama-server", else
// "binaries/llama/llama-server" under the resource directory (the folder of
// the executable); none when neither is a regular file.
std::optional<fs::path> find_bundled_engine(const fs::path& resource_dir);

// The build label an installed graphics build must carry in its VERSION file.
std::string expected_engine_label(EngineBackend backend);
}  // namespace zedevared_uzo::models
