#pragma once

#include <cstdint>

namespace zedevared_uzo {

// Milliseconds since 1970-01-01 00:00 UTC from the system's wall clock, cut to
// whole milliseconds; 0 for any time before 1970. Thread-safe.
int64_t now_unix_ms();

// The conversion behind now_unix_ms: seconds and nanoseconds since 1970 (a
// negative time is before 1970) to whole milliseconds, never below 0.
int64_t unix_ms_from(int64_t seconds, int64_t nanoseconds);

}  // namespace zedevared_uzo
