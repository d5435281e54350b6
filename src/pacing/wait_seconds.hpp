// How the scheduler's answers write a wait: seconds as a JSON float, null when not finite.
#pragma once

#include "pacing/rate_state.hpp"
#include "platform/json.hpp"

namespace pellorin::scheduler {

// Seconds with their fraction (12.5).
platform::Json seconds_or_null(double seconds);
// The wait in whole seconds, rounded up and kept a float (3.0 rather than 3).
platform::Json whole_wait_seconds(Instant::duration wait);

}  // namespace pellorin::scheduler
