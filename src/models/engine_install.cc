#include "models/engine_install.h"

#include <fmt/format.h>

#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "models/engine.h"
#include "platform/fs.h"

namespace zedevared_uzo::models {

namespace {

constexpr std::string_view kEngineBuild = "b11905";
constexpr std::string_view kExecutableName = "llama-server";

std::shared_ptr<spdlog::logger> engine_log() { return log::get("zedevared_uzo::models::engine"); }
std::shared_ptr<spdlog::logger> install_log() { return log::get("zedevared_uzo::models::engine_install"); }

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::optional<fs::path> find_bundled_engine(const fs::path& resource_dir) {
  for (const fs::path& candidate :
       {resource_dir / "llama" / kExecutableName, resource_dir / "binaries" / "llama" / kExecutableName}) {
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string expected_engine_label(EngineBackend backend) {
  return fmt::format("{}-{}-linux-x64", kEngineBuild, to_string(backend));
}

void startup_engine_check(const fs::path& profile_root, EngineManager& manager, EngineBackend detected) {
  const std::optional<fs::path> cpu = manager.config().binary;
  const bool cpu_is_file = cpu && is_file(*cpu);
  if (cpu_is_file) manager.publish_ready(true);

  EngineConfig choice;
  auto use_cpu_build = [&] {
    install_log()->info("using bundled llama.cpp ({})", to_string(detected));
    choice = EngineConfig{cpu, std::nullopt, detected};
  };
  auto no_graphics_build = [&] {
    choice = EngineConfig{cpu_is_file ? cpu : std::nullopt, std::nullopt, EngineBackend::kCpu};
  };
  auto look_for_optional_build = [&] {
    if (detected == EngineBackend::kCpu) return no_graphics_build();
    const fs::path dir = profile_root / "engine";
    const fs::path exe = dir / kExecutableName;
    auto label = platform::read_file(dir / "VERSION");
    if (label && is_file(exe) && trim_white_space(*label) == expected_engine_label(detected)) {
      install_log()->info("using the already installed {} engine", to_string(detected));
      choice = EngineConfig{exe, cpu_is_file ? cpu : std::nullopt, detected};
      return;
    }
    install_log()->info("optional {} engine is not installed; the CPU engine stays in use until it is requested",
                        to_string(detected));
    no_graphics_build();
  };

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
  manager.set_config(choice);
  manager.publish_ready(true);
}

}  // namespace zedevared_uzo::models
