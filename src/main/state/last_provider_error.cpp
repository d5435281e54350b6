/*
 * Stamps a provider error record with wall-clock times and keeps a copy with its monotonic time.
 */
#include "main/state/last_provider_error.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/http_date.hpp"

namespace pellorin::main {

platform::Json stamp_recorded_at(platform::Json::object_t record, LastProviderError& slot,
                                 const platform::Clock& clock) {
  const platform::SystemTime now = clock.system_now();
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  platform::Json stamped(std::move(record));
  stamped["recorded_at"] = platform::format_http_date(now);
  // A clock before the epoch gives a negative count, which is clamped to 0.
  stamped["recorded_at_unix_ms"] =
      static_cast<std::uint64_t>(std::max<std::int64_t>(since_epoch, 0));
  slot.record = stamped;
  // Monotonic time is recorded separately so that the record's age does not depend on wall-clock
  // jumps.
  slot.recorded_at = clock.monotonic_now();
  return stamped;
}

}  // namespace pellorin::main
