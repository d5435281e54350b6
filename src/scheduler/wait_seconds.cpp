/*
 * Turns a scheduler wait into JSON seconds, either fractional or rounded up to a whole number, and
 * writes a non-finite value as null.
 */
#include "scheduler/wait_seconds.hpp"

#include <chrono>
#include <cmath>

namespace pellorin::scheduler {
namespace {

platform::Json finite_or_null(double seconds) {
  if (!std::isfinite(seconds)) return nullptr;
  return seconds;
}

}  // namespace

platform::Json wait_seconds(Instant::duration wait) {
  return finite_or_null(std::chrono::duration<double>(wait).count());
}

platform::Json whole_wait_seconds(Instant::duration wait) {
  // Rounding happens before the finiteness check, so 2.1 seconds becomes 3.0.
  return finite_or_null(std::ceil(std::chrono::duration<double>(wait).count()));
}

}  // namespace pellorin::scheduler
