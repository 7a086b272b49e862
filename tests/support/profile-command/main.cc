// profile-command <profile root> <command> [<arguments as JSON>]
//
// Runs one command against the test profile at the given root (made when
// missing, left in place), as the page would call it, and prints the answer
// as JSON on standard output. For tests that need the work to happen in a
// process of its own, for example to kill it part-way. Exit status: 0 for an
// answer, 1 for an error record, 2 for a refusal, 3 for a bad command line or
// a profile that does not open.

#include <cstdio>
#include <exception>

#include "commands/command_table.h"
#include "support/command_harness.h"

int main(int argc, char** argv) {
  using namespace zedevared_uzo;
  if (argc < 3 || argc > 4) {
    std::fputs("usage: profile-command <profile root> <command> [<arguments as JSON>]\n", stderr);
    return 3;
  }
  try {
    app::CommandHarness harness(commands::command_table(), std::filesystem::path(argv[1]));
    const auto result = harness.call(argv[2], argc == 4 ? argv[3] : "{}");
    std::printf("%s\n", result.answer.value.dump().c_str());
    switch (result.answer.kind) {
      case app::Answered::Kind::kOk:
        return 0;
      case app::Answered::Kind::kError:
        return 1;
      case app::Answered::Kind::kRefused:
        return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "profile-command: %s\n", e.what());
  }
  return 3;
}
