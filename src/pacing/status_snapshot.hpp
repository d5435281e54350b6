// The admission and pacing picture of one rate store as JSON, for the status report, the account
// description and the dispatch loop.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "pacing/admission_mode.hpp"
#include "pacing/rate_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::scheduler {

// From `position` on, the first model whose cooldown has not ended at `now`, as {"model",
// "retry_after_seconds" (whole seconds, rounded up, as a float), "failures"}; `position` is left
// just past it. Nothing once the map is exhausted.
std::optional<platform::Json> next_active_model_cooldown(const ModelCooldowns& models,
                                                         ModelCooldowns::const_iterator& position,
                                                         Instant now);

// The store's window, wait, adaptive limits, model cooldowns and queue counters for the
// configured limit and mode that admission uses on it. Prunes under the scheduler lock and saves
// nothing; fails only when the token fires while it waits for that lock.
std::expected<platform::Json, platform::Cancelled> status_snapshot(
    std::uint64_t limit, RateState& state, main::AdmissionMode mode,
    const platform::CancelToken& cancel, const platform::Clock& clock = platform::system_clock());

// The part of the store's picture that the choice between accounts weighs: the wait before the
// next admission (0 when none can be given) and the requests running and queued. The same
// values as status_snapshot's "retry_after_seconds", "active" and "queued", without building the
// document.
struct AdmissionLoad {
  double retry_after_seconds = 0.0;
  std::uint64_t active = 0;
  std::uint64_t queued = 0;
};
std::expected<AdmissionLoad, platform::Cancelled> admission_load(
    std::uint64_t limit, RateState& state, main::AdmissionMode mode,
    const platform::CancelToken& cancel, const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::scheduler
