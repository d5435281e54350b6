// The dispatcher's hold on one in-flight upstream request: the attempt's guard and the profile's
// queue counters, in which the hold is counted exactly once.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "telemetry/attempt_record.hpp"
#include "telemetry/queue_counters.hpp"

namespace pellorin::telemetry {

struct InFlightRequest {
  InFlightRequest(std::optional<AttemptGuard> guard_in, std::shared_ptr<QueueCounters> counters_in)
      : guard(std::move(guard_in)), counters(std::move(counters_in)) {}
  InFlightRequest(InFlightRequest&& other) noexcept
      : guard(std::move(other.guard)),
        counters(std::move(other.counters)),
        counted(std::exchange(other.counted, true)) {
    other.guard.reset();
  }
  InFlightRequest(const InFlightRequest&) = delete;
  InFlightRequest& operator=(const InFlightRequest&) = delete;
  InFlightRequest& operator=(InFlightRequest&&) = delete;

  // A hold dropped before any judgement counts as canceled; its guard then closes an open record
  // as canceled too.
  ~InFlightRequest() {
    if (!counted && counters) counters->canceled.fetch_add(1);
  }

  std::optional<AttemptGuard> guard;  // absent for holds made outside the dispatcher
  std::shared_ptr<QueueCounters> counters;
  bool counted = false;
};

}  // namespace pellorin::telemetry
