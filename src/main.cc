#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/startup.h"
#include "commands/command_table.h"

int main() {
  // An unexpected fault anywhere ends the process with status 101.
  std::set_terminate([] {
    std::fputs("fatal: unexpected fault\n", stderr);
    std::_Exit(101);
  });
  try {
    return zedevared_uzo::app::run_app(zedevared_uzo::commands::command_table(),
                                       zedevared_uzo::commands::start_background_tasks);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: %s\n", e.what());
    return 101;
  } catch (...) {
    std::fputs("fatal: unexpected fault\n", stderr);
    return 101;
  }
}
