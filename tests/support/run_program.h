#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zedevared_uzo::testing {

struct ProgramResult {
  int exit_code = -1;  // -1 when it did not exit by itself
  std::string std_err;
};

// Runs a program with exactly `env` as its environment, waits for it to exit
// (sending `stop_signal` after `run_for` when given), and returns its exit
// status and what it wrote to standard error.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          std::optional<std::chrono::milliseconds> run_for = std::nullopt, int stop_signal = 15);

}  // namespace zedevared_uzo::testing
