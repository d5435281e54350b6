// The books one fuzzed attempt is kept in: a router state whose telemetry runs on a manual clock,
// the queue counters the attempt's hold is counted in, and the check that the attempt was closed
// and counted exactly once with nothing left active.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "main/state/router_state.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "telemetry/attempt_record.hpp"
#include "telemetry/in_flight_request.hpp"
#include "telemetry/queue_counters.hpp"

namespace pellorin::fuzz {

struct AttemptBooks {
  const platform::ManualClock& clock;
  main::RouterStatePtr state;
  std::shared_ptr<telemetry::QueueCounters> counters;

  // An open attempt on `route` for `request`, already dispatched and counted as active.
  telemetry::InFlightRequest open_hold(std::string_view route, const platform::Json& request) {
    telemetry::InFlightRequest hold(
        telemetry::open_attempt(state->dispatch.telemetry, route, &request, {}, "c", 1), counters);
    hold.dispatch_on(counters);
    return hold;
  }

  // Once every hold has gone: one record closed, one outcome counted, nothing active.
  bool closed_once() const {
    const auto stats = *state->dispatch.telemetry->stats.lock();
    return stats.succeeded + stats.failed + stats.canceled == 1 &&
           counters->completed + counters->failed + counters->canceled == 1 &&
           counters->active == 0;
  }
};

inline AttemptBooks new_attempt_books() {
  static const platform::ManualClock clock;
  auto state = std::make_shared<main::RouterState>();
  state->dispatch.telemetry = std::make_shared<telemetry::TelemetryCounters>(clock, std::nullopt);
  return AttemptBooks{clock, std::move(state), std::make_shared<telemetry::QueueCounters>()};
}

}  // namespace pellorin::fuzz
