/*
 * Reports one rate store's admission state. Both public functions take the store's pacing lock
 * (giving up if the token fires), read the monotonic clock once, prune the request window and
 * derive an AdmissionPicture from the queue counters, the adaptive entry and next_request_time.
 * admission_load keeps only the wait and the active and queued counts, while status_snapshot also
 * lists active model cooldowns and every counter in one JSON object. Neither writes rate.json.
 */
#include "pacing/status_snapshot.hpp"

#include <chrono>
#include <cmath>

#include "pacing/pacing_clock.hpp"
#include "pacing/wait_seconds.hpp"

namespace pellorin::scheduler {
namespace {

using platform::Json;

// The adaptive in-flight limit of a store that has not adapted yet.
constexpr std::uint64_t kDefaultAdaptiveConcurrency = 2;

// Relaxed loads, each made on its own, so counters in one report need not come from the same
// instant.
std::uint64_t read(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// Builds an object whose members are added in ascending key order: each goes in at the end of
// the map without a search, and without the copies an initializer list makes of its values.
class SortedMembers {
 public:
  // Callers add keys in ascending order, so the end of the map is always the right hint for each
  // insertion.
  SortedMembers& add(const char* key, Json value) {
    members_.emplace_hint(members_.end(), key, std::move(value));
    return *this;
  }
  Json take() { return Json(std::move(members_)); }

 private:
  Json::object_t members_;
};

}  // namespace

std::optional<Json> next_active_model_cooldown(const ModelCooldowns& models,
                                               ModelCooldowns::const_iterator& position,
                                               Instant now) {
  // Entries whose cooldown ended at or before `now` are skipped. Advancing `position` before
  // returning leaves it past the entry returned, so the next call resumes after it.
  for (; position != models.end(); ++position) {
    const auto& [name, cooldown] = *position;
    if (cooldown.until <= now) continue;
    ++position;
    return SortedMembers()
        .add("failures", cooldown.failures)
        .add("model", name)
        .add("retry_after_seconds", whole_wait_seconds(cooldown.until - now))
        .take();
  }
  return std::nullopt;
}

namespace {

// What admission would decide for the store now, read under the pacing lock the caller holds.
struct AdmissionPicture {
  std::uint64_t active = 0;
  std::uint64_t queued = 0;
  Json concurrency_limit;
  Json effective_limit;
  bool waiting_for_in_flight = false;
  Json retry_after;
};

const telemetry::QueueCounters& counters_of(const RateState& state) {
  // A store without counters is read through this one shared default object, so callers need no
  // null check.
  static const telemetry::QueueCounters kNoCounters;
  return state.counters ? *state.counters : kNoCounters;
}

AdmissionPicture admission_picture(std::uint64_t limit, const RateState& state,
                                   const PacingState& pacing, main::AdmissionMode mode,
                                   Instant now) {
  const telemetry::QueueCounters& counters = counters_of(state);
  AdmissionPicture picture;
  picture.active = read(counters.active);
  picture.queued = read(counters.queued);

  // Unlimited mode has no RPM limit, so it reports null. Adaptive mode caps concurrency at the
  // adaptive entry's value, or 2 before any adjustment. It also lowers the RPM limit to the
  // adaptive rpm, for example a limit of 60 with an adaptive rpm of 40 gives 40.
  const bool unlimited = mode == main::AdmissionMode::kUnlimited;
  picture.effective_limit = unlimited ? Json(nullptr) : Json(limit);
  if (mode == main::AdmissionMode::kAdaptive) {
    const std::uint64_t in_flight_limit =
        pacing.adaptive ? pacing.adaptive->concurrency : kDefaultAdaptiveConcurrency;
    picture.concurrency_limit = in_flight_limit;
    picture.waiting_for_in_flight = picture.active >= in_flight_limit;
    if (pacing.adaptive) picture.effective_limit = std::min(limit, pacing.adaptive->rpm);
  }

  picture.retry_after = whole_wait_seconds(next_request_time(pacing, now, limit, mode));
  // When every in-flight slot is taken, a wait under one second (0.0, say) is reported as 1.0, so
  // the answer never says to retry at once. A null wait stays null.
  if (picture.waiting_for_in_flight && picture.retry_after.is_number() &&
      picture.retry_after.get<double>() < 1.0) {
    picture.retry_after = 1.0;
  }
  return picture;
}

}  // namespace

std::expected<AdmissionLoad, platform::Cancelled> admission_load(
    std::uint64_t limit, RateState& state, main::AdmissionMode mode,
    const platform::CancelToken& cancel, const platform::Clock& clock) {
  auto locked = state.pacing.lock(cancel);
  // On cancellation nothing is read or pruned.
  if (!locked) return std::unexpected(locked.error());
  const Instant now = clock.monotonic_now();
  PacingState& pacing = **locked;
  // Pruning before the picture is taken means the wait and the request count are both figured from
  // the current window.
  prune_request_window(pacing, now);
  const AdmissionPicture picture = admission_picture(limit, state, pacing, mode, now);
  // A non-finite (null) wait is reported as 0, as the header promises.
  return AdmissionLoad{
      .retry_after_seconds =
          picture.retry_after.is_number() ? picture.retry_after.get<double>() : 0.0,
      .active = picture.active,
      .queued = picture.queued,
  };
}

std::expected<Json, platform::Cancelled> status_snapshot(std::uint64_t limit, RateState& state,
                                                         main::AdmissionMode mode,
                                                         const platform::CancelToken& cancel,
                                                         const platform::Clock& clock) {
  auto locked = state.pacing.lock(cancel);
  if (!locked) return std::unexpected(locked.error());
  const Instant now = clock.monotonic_now();
  PacingState& pacing = **locked;
  prune_request_window(pacing, now);
  AdmissionPicture picture = admission_picture(limit, state, pacing, mode, now);
  const telemetry::QueueCounters& counters = counters_of(state);
  const bool unlimited = mode == main::AdmissionMode::kUnlimited;

  Json::array_t cooldowns;
  auto position = pacing.models.cbegin();
  // Cooldowns come out in model-name order, one call per active entry, until the map is exhausted.
  while (auto entry = next_active_model_cooldown(pacing.models, position, now)) {
    cooldowns.push_back(std::move(*entry));
  }

  // Keys must stay in ascending byte order here for SortedMembers' end hint to hold.
  return SortedMembers()
      .add("active", picture.active)
      .add("adaptive_concurrency_limit", std::move(picture.concurrency_limit))
      .add("admission_mode", main::admission_mode_json(mode))
      .add("busy", picture.active != 0 || picture.queued != 0)
      .add("canceled", read(counters.canceled))
      .add("completed", read(counters.completed))
      .add("effective_rpm_limit", std::move(picture.effective_limit))
      .add("failed", read(counters.failed))
      .add("local_rpm_limit", unlimited ? Json(nullptr) : Json(limit))
      .add("model_cooldowns", std::move(cooldowns))
      .add("queued", picture.queued)
      .add("rate_state", "durable")
      .add("requests_last_minute", static_cast<std::uint64_t>(pacing.calls.size()))
      .add("retry_after_seconds", std::move(picture.retry_after))
      .add("stream_bytes", read(counters.stream_bytes))
      .add("total_queue_ms", read(counters.total_queue_ms))
      .add("total_upstream_header_ms", read(counters.total_upstream_header_ms))
      .add("waiting_for_in_flight", picture.waiting_for_in_flight)
      .take();
}

}  // namespace pellorin::scheduler
