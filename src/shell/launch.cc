/*
 * Chooses at start-up between the window and the shell without one. run() reads the process's
 * command line, looks for a display, and moves the context and hooks into either run_gtk or
 * run_headless, whose exit status it returns.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "shell/shell.h"

namespace zedevared_uzo::shell {

LaunchOptions launch_options() {
  LaunchOptions options;
  auto text = platform::read_file("/proc/self/cmdline");
  if (!text) return options;
  size_t start = 0;
  // Arguments end in NUL bytes, so "app\0\0--headless\0" gives "app", "" and "--headless": empty
  // arguments keep their place.
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    options.argv.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 1; i < options.argv.size(); ++i) {
    if (options.argv[i] == "--automation") options.automation = true;
    if (options.argv[i] == "--headless") options.headless = true;
  }
  return options;
}

bool display_available() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as no display.
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

int run(Context context, Hooks hooks) {
  const LaunchOptions options = launch_options();
  // --headless wins over --automation, and --automation skips the display check.
  if (!options.headless && (options.automation || display_available())) {
    return run_gtk(std::move(context), std::move(hooks), options);
  }
  if (!options.headless) {
    std::fprintf(stderr,
                 "%s: no display found (neither WAYLAND_DISPLAY nor DISPLAY is set), so no window can open.\n"
                 "  Start it from a desktop session, or under a virtual display: xvfb-run -a %s\n"
                 "  Running without a window until Ctrl-C.\n",
                 context.product_name.c_str(), options.argv.empty() ? "rizuzavov" : options.argv[0].c_str());
  }
  return run_headless(std::move(context), std::move(hooks));
}

}  // namespace zedevared_uzo::shell
