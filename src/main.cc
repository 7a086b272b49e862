#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/startup.h"
#include "commands/command_table.h"

int main() {
  // Everything this program creates (the profile, its logs, the database and
  // its journal files) is the user's alone: folders 0700, files 0600, whatever
  // umask the program was started with. Set before anything is created.
  ::umask(077);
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
