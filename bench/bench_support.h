/*
 * Unwraps results, reports failures and measures elapsed time on a steady clock, so that a
 * benchmark reads as straight code: check hands back the value or goes through die, which prints
 * to stderr and exits with status 1.
 */
#pragma once

// Helpers shared by the benchmark programs: they stop at the first failure.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/result.h"

namespace zedevared_uzo::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T check(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + to_string(r.error()));
  return std::move(*r);
}
inline void check(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + to_string(s.error()));
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace zedevared_uzo::bench
