// The last provider failure the router saw, kept for the status report and the reply headers
// that name it, with the time it was recorded.
#pragma once

#include <optional>

#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

struct LastProviderError {
  std::optional<platform::Json> record;
  std::optional<platform::MonotonicTime> recorded_at;
};

// Sets "recorded_at" (HTTP date) and "recorded_at_unix_ms" on the record from one reading of
// the wall clock, and stores a copy in `slot` with the monotonic time. The caller holds the lock
// that guards the slot.
platform::Json stamp_recorded_at(platform::Json::object_t record, LastProviderError& slot,
                                 const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::main
