#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zedevared_uzo::testing {

struct ProgramResult {
  int exit_code = -1;   // -1 when it did not exit by itself
  std::string std_err;  // standard error, and standard output too with merge_output
};

// Runs a program with exactly `env` as its environment and waits for it to
// exit. With `stop_when`, the program is sent `stop_signal` once that file
// exists (or after 60 seconds), so a slow start under a sanitizer is not cut
// short. Returns its exit status and what it wrote to standard error.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          std::optional<std::filesystem::path> stop_when = std::nullopt, int stop_signal = 15,
                          bool merge_output = false);

}  // namespace zedevared_uzo::testing
