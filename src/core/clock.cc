/*
 * Reads the system's wall clock and turns it into whole milliseconds.
 */
#include "core/clock.h"

#include <ctime>

namespace zedevared_uzo {

int64_t unix_ms_from(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0) return 0;
  // 2 s and 1,999,999 ns give 2001.
  return seconds * 1000 + nanoseconds / 1'000'000;
}

int64_t now_unix_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return unix_ms_from(ts.tv_sec, ts.tv_nsec);
}

}  // namespace zedevared_uzo
