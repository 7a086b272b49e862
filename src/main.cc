#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/startup.h"

int main() {
  // An unexpected fault anywhere ends the process with status 101.
  std::set_terminate([] {
    std::fputs("fatal: unexpected fault\n", stderr);
    std::_Exit(101);
  });
  try {
    return zedevared_uzo::app::run_app();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: %s\n", e.what());
    return 101;
  } catch (...) {
    std::fputs("fatal: unexpected fault\n", stderr);
    return 101;
  }
}
