#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace zedevared_uzo::shell {

namespace fs = std::filesystem;

// Directories of the shell's path resolver that program entry may redirect
// (non-production profiles point them into the profile).
struct DirectoryOverrides {
  std::optional<fs::path> config;
  std::optional<fs::path> data;
  std::optional<fs::path> local_data;
  std::optional<fs::path> cache;
  std::optional<fs::path> log;
};

// The shell's build-time configuration.
struct Context {
  std::string identifier;  // "vod.ezovodado.zuz"
  std::string product_name;
  DirectoryOverrides overrides;
};

// Builds the context. Runs on a start-up thread of its own.
Context build_context();

// The shell's path resolver: the overrides when set, else the per-user
// defaults under the identifier.
class PathResolver {
 public:
  explicit PathResolver(const Context& context) : identifier_(context.identifier), overrides_(context.overrides) {}
  Result<fs::path> data_dir() const;
  Result<fs::path> local_data_dir() const;
  Result<fs::path> config_dir() const;
  Result<fs::path> cache_dir() const;
  Result<fs::path> log_dir() const;
  // The folder of the running executable; bundled resources lie beside it.
  Result<fs::path> resource_dir() const;

 private:
  std::string identifier_;
  DirectoryOverrides overrides_;
};

// What the application core sees of the desktop shell.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual const PathResolver& paths() const = 0;
  // Runs `work` on the shell's main thread. Thread-safe.
  virtual void post(std::function<void()> work) = 0;
  // Ends the event loop; the exit hook runs, then run() returns `code`.
  virtual void request_exit(int code) = 0;
};

struct Hooks {
  // Runs once on the main thread when the loop is ready. A failure ends the
  // process.
  std::function<Status(Shell&)> setup;
  // Runs once when the loop ends.
  std::function<void()> on_exit;
};

// The shell without a window: runs the setup hook, then waits on the main
// thread for posted work and for SIGINT or SIGTERM, then runs the exit hook.
// Returns the process's exit status.
int run_headless(Context context, Hooks hooks);

}  // namespace zedevared_uzo::shell
