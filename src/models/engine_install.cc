/*
 * Picks which engine build the manager runs and hands it the choice at start-up.
 * startup_engine_check begins with the CPU build already in the manager's configuration, weighs it
 * against the detected backend and a build installed under the profile, and stores one
 * EngineConfig. Readiness ends true on each path, even when no executable was found.
 */
#include "models/engine_install.h"

#include <fmt/format.h>

#include <system_error>

#include "core/text.h"
#include "models/engine.h"
#include "platform/fs.h"

namespace zedevared_uzo::models {

std::optional<fs::path> find_bundled_engine(const fs::path& resource_dir) {
  for (const fs::path& candidate :
       {resource_dir / "llama" / kEngineExecutable, resource_dir / "binaries" / "llama" / kEngineExecutable}) {
    if (platform::is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string expected_engine_label(EngineBackend backend) {
  return fmt::format("{}-{}-linux-x64", kEngineBuild, to_string(backend));
}

bool engine_build_installed(const fs::path& engine_dir, std::string_view label) {
  auto text = platform::read_file(engine_dir / "VERSION");
  // The trim accepts the line feed that install_engine_files writes after the label; an unreadable
  // VERSION counts as not installed.
  return text && platform::is_file(engine_dir / kEngineExecutable) && trim_white_space(*text) == label;
}

void startup_engine_check(const fs::path& profile_root, EngineManager& manager, EngineBackend detected) {
  const std::optional<fs::path> cpu = manager.config().binary;
  const bool cpu_is_file = cpu && platform::is_file(*cpu);
  // Published before the folder checks, so an existing CPU build need not wait for them.
  if (cpu_is_file) manager.publish_ready(true);

  EngineConfig choice;
  auto use_cpu_build = [&] {
    install_log()->info("using bundled llama.cpp ({})", to_string(detected));
    // The CPU build is recorded with the detected backend, so Vulkan here means that it has the
    // library beside it; being the main binary, it gets no fallback entry.
    choice = EngineConfig{cpu, std::nullopt, detected};
  };
  auto no_graphics_build = [&] {
    choice = EngineConfig{cpu_is_file ? cpu : std::nullopt, std::nullopt, EngineBackend::kCpu};
  };
  auto look_for_optional_build = [&] {
    if (detected == EngineBackend::kCpu) return no_graphics_build();
    const fs::path dir = profile_root / "engine";
    if (engine_build_installed(dir, expected_engine_label(detected))) {
      install_log()->info("using the already installed {} engine", to_string(detected));
      choice = EngineConfig{dir / kEngineExecutable, cpu_is_file ? cpu : std::nullopt, detected};
      return;
    }
    install_log()->info("optional {} engine is not installed; the CPU engine stays in use until it is requested",
                        to_string(detected));
    no_graphics_build();
  };

  // A bare file name has no parent folder to list for the Vulkan library, so it goes to the
  // optional build.
  if (cpu_is_file && cpu->has_parent_path()) {
    if (detected == EngineBackend::kCpu) {
      use_cpu_build();
    } else if (detected == EngineBackend::kVulkan) {
      bool carries_vulkan = false;
      std::error_code ec;
      fs::directory_iterator it(cpu->parent_path(), ec);
      if (!ec) {
        for (const auto& entry : it) {
          const std::string name = ascii_lowercase(utf8_lossy(entry.path().filename().string()));
          if (name.starts_with("ggml-vulkan") || name.starts_with("libggml-vulkan")) carries_vulkan = true;
        }
      }
      if (carries_vulkan) {
        use_cpu_build();
      } else {
        look_for_optional_build();
      }
    } else {
      look_for_optional_build();
    }
  } else {
    look_for_optional_build();
  }

  engine_log()->info("llama.cpp ready: {} ({})", to_string(choice.backend),
                     choice.binary ? choice.binary->string() : std::string("missing"));
  // Set before readiness is published, so that whoever waits for it finds the final choice.
  manager.set_config(choice);
  manager.publish_ready(true);
}

}  // namespace zedevared_uzo::models
