#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/ipc.h"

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
  std::string version;  // "0.1.1"
  std::string window_title;
  DirectoryOverrides overrides;
  // Set by program entry from the resolved profile. The test profile gets the
  // scripted dialog answerer, may be driven by WebDriver (--automation) and
  // never launches outside programs from the opener.
  std::string profile_name;
  bool test_profile = false;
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

// A shell service group, reached by the page as "plugin:<group>|<op>" once
// the permission table allows the operation. Runs on the GTK main thread and
// answers through call.reply(), at once or later (dialogs answer when the
// user does). It must not block.
using ServiceHandler = std::function<void(std::string_view operation, IpcCall& call)>;

// What the application core sees of the desktop shell.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual const PathResolver& paths() const = 0;
  // Runs `work` on the shell's main thread (the headless shell: on its one
  // worker for posted work), in the order of the calls. Thread-safe.
  virtual void post(std::function<void()> work) = 0;
  // Ends the event loop; the exit hook runs, then run() returns `code`.
  virtual void request_exit(int code) = 0;
  // Adds (or replaces) a service group, e.g. the self-updater's "updater" and
  // "resources". Main thread only; the headless shell ignores it.
  virtual void register_service(std::string group, ServiceHandler handler) = 0;
};

// The seam through which the shell hands the page's commands to the
// application core (the dispatcher): one hop from the window to a command.
//
// - Called on the GTK main thread, once per request whose name has no
//   "plugin:" prefix, after the shell has checked the request's invoke key and
//   the page's origin, in arrival order, and never before the setup hook has
//   returned (the loop starts after it).
// - It must not block and runs no command body: it takes the call (`IpcCall`
//   is movable) and queues it, then returns true. Commands that run at once
//   keep their arrival order on one serial worker; spawned commands get a
//   thread each. The call is answered from there when the command ends.
//   (The test profile's stand-in commands answer `__test_echo` and
//   `__test_fail_coded` inline: they only copy a value.)
// - Returns false when `call.command()` names no command; the shell then
//   answers "Command <name> not found" (the handler must not have kept or
//   answered the call). An exception thrown by the handler is answered as a
//   shell error.
// - Channels: call.channel("onEvent") gives the channel the page passed as
//   {"__channel__": id}. Channel::send() and Reply are thread-safe; every
//   event sent before the answer reaches the page before the promise
//   settles. Reply::ok(value) resolves the page's promise with the value,
//   Reply::error(record) rejects it with the error record {code, message},
//   Reply::refuse(text) rejects it with a plain text (not found, arguments,
//   state).
// - The shell never logs arguments, channel payloads or answers.
using CommandHandler = std::function<bool(IpcCall& call)>;

struct Hooks {
  // Runs once on the main thread when the loop is ready (after the window is
  // created, before any command is handed over). A failure ends the process.
  std::function<Status(Shell&)> setup;
  // Runs once when the loop ends (the window was closed, a signal arrived,
  // or a restart was asked for), on a worker thread, never the window's: it
  // may block (reaping engines). The shell waits for it before run_gtk or
  // run_headless returns or the process restarts.
  std::function<void()> on_exit;
  // The command dispatcher; see CommandHandler.
  CommandHandler command;
};

// The process's own command line, read from /proc/self/cmdline.
struct LaunchOptions {
  std::vector<std::string> argv;
  bool automation = false;  // --automation: let WebKitWebDriver drive the window (test profile only)
  bool headless = false;    // --headless: no window even when a display is available
};
LaunchOptions launch_options();

// True when a display server is named (WAYLAND_DISPLAY or DISPLAY).
bool display_available();

// The window: GTK + WebKitGTK showing the embedded page, the IPC bridge and
// the shell's services. Runs the setup hook after the window is created and
// the event loop until the window closes, then the exit hook. Restarts the
// process (exec of the same executable and arguments) when the page asked
// for it. Returns the process's exit status (101 when the display cannot be
// opened or setup fails).
int run_gtk(Context context, Hooks hooks, const LaunchOptions& options);

// Runs the window when a display is available or --automation is given, and
// the headless shell otherwise (saying on the standard error stream how to
// get the window).
int run(Context context, Hooks hooks);

// The shell without a window: runs the setup hook, then runs posted work in
// order on a worker thread until SIGINT, SIGTERM or request_exit(), then the
// work posted before that, then the exit hook.
// Returns the process's exit status.
int run_headless(Context context, Hooks hooks);

}  // namespace zedevared_uzo::shell
