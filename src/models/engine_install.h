#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The engine release these builds belong to.
inline constexpr std::string_view kEngineBuild = "b11905";
// The server's file name, in the bundled build and in the installed one.
inline constexpr std::string_view kEngineExecutable = "llama-server";

// The build label an installed graphics build must carry in its VERSION file.
std::string expected_engine_label(EngineBackend backend);

// Whether `engine_dir` holds an installed build with this label: its server
// is a regular file and its VERSION, read as text and trimmed of white space,
// equals the label exactly.
bool engine_build_installed(const fs::path& engine_dir, std::string_view label);
}  // namespace zedevared_uzo::models
