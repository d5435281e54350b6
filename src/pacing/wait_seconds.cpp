/*
 * Writes waits as JSON numbers: non-finite seconds become null, and durations round up first (1.2
 * s gives 2.0).
 */
#include "pacing/wait_seconds.hpp"

#include <chrono>
#include <cmath>

namespace pellorin::scheduler {
platform::Json seconds_or_null(double seconds) {
  if (!std::isfinite(seconds)) return nullptr;
  return seconds;
}

platform::Json whole_wait_seconds(Instant::duration wait) {
  return seconds_or_null(std::ceil(std::chrono::duration<double>(wait).count()));
}

}  // namespace pellorin::scheduler
