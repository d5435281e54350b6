// How the scheduler's answers write a wait: seconds as a JSON float, null when not finite.
#pragma once

#include "platform/json.hpp"
#include "scheduler/rate_state.hpp"

namespace pellorin::scheduler {

// The wait in seconds, with its fraction (12.5).
platform::Json wait_seconds(Instant::duration wait);
// The wait in whole seconds, rounded up and kept a float (3.0 rather than 3).
platform::Json whole_wait_seconds(Instant::duration wait);

}  // namespace pellorin::scheduler
