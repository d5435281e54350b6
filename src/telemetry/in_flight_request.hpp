// The dispatcher's hold on one in-flight upstream request: the attempt's guard and the profile's
// queue counters, in which the hold is counted exactly once.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "platform/semaphore.hpp"
#include "telemetry/attempt_record.hpp"
#include "telemetry/queue_counters.hpp"

namespace pellorin::telemetry {

struct InFlightRequest {
  InFlightRequest(std::optional<AttemptGuard> guard_in, std::shared_ptr<QueueCounters> counters_in)
      : guard(std::move(guard_in)), counters(std::move(counters_in)) {}
  InFlightRequest(InFlightRequest&& other) noexcept
      : guard(std::move(other.guard)),
        counters(std::move(other.counters)),
        counted(std::exchange(other.counted, true)),
        active_raised(std::exchange(other.active_raised, false)),
        lane_permit(std::move(other.lane_permit)) {
    other.guard.reset();
    other.lane_permit.reset();
  }
  InFlightRequest(const InFlightRequest&) = delete;
  InFlightRequest& operator=(const InFlightRequest&) = delete;
  InFlightRequest& operator=(InFlightRequest&&) = delete;

  // A hold dropped before any judgement counts as canceled; its guard then closes an open record
  // as canceled too, and a lane permit goes back last.
  ~InFlightRequest() {
    if (counters) {
      if (active_raised) counters->active.fetch_sub(1);
      if (!counted) counters->canceled.fetch_add(1);
    }
  }

  // The request has left for the upstream: from now on it is counted in `in_flight` as active
  // until the hold goes, and judged there.
  void dispatch_on(std::shared_ptr<QueueCounters> in_flight) {
    counters = std::move(in_flight);
    counters->active.fetch_add(1);
    active_raised = true;
  }

  std::optional<AttemptGuard> guard;  // absent for holds made outside the dispatcher
  std::shared_ptr<QueueCounters> counters;
  bool counted = false;
  bool active_raised = false;
  // The token-count lane's permit, for token-count requests.
  std::optional<platform::Semaphore::Permit> lane_permit;
};

}  // namespace pellorin::telemetry
