/*
 * Builds the JSON status of one rate store. Under its pacing lock it prunes the request window,
 * reads the queue counters, and works out the effective and in-flight limits for the admission
 * mode. It also finds the wait before the next request may start and the model cooldowns still
 * running, and returns all of them as one object. The lock is taken with a cancel token; a
 * cancelled wait returns Cancelled before anything is read.
 */
#include "scheduler/status_snapshot.hpp"

#include <chrono>
#include <cmath>

#include "scheduler/pacing_clock.hpp"
#include "scheduler/wait_seconds.hpp"

namespace pellorin::scheduler {
namespace {

using platform::Json;

// The adaptive in-flight limit of a store that has not adapted yet.
constexpr std::uint64_t kDefaultAdaptiveConcurrency = 2;

// Relaxed loads: each counter is read on its own, so the counters are not a consistent set with
// one another.
std::uint64_t read(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace

// Scans from `position` and skips entries whose cooldown has ended. On a running cooldown it
// builds that entry, then moves `position` past it so the caller's next call resumes after it.
// nullopt means the end was reached.
std::optional<Json> next_active_model_cooldown(const ModelCooldowns& models,
                                               ModelCooldowns::const_iterator& position,
                                               Instant now) {
  for (; position != models.end(); ++position) {
    const auto& [name, cooldown] = *position;
    if (cooldown.until <= now) continue;
    Json entry = {{"model", name},
                  {"retry_after_seconds", whole_wait_seconds(cooldown.until - now)},
                  {"failures", cooldown.failures}};
    ++position;
    return entry;
  }
  return std::nullopt;
}

std::expected<Json, platform::Cancelled> status_snapshot(std::uint64_t limit, RateState& state,
                                                         main::AdmissionMode mode,
                                                         const platform::CancelToken& cancel,
                                                         const platform::Clock& clock) {
  auto locked = state.pacing.lock(cancel);
  if (!locked) return std::unexpected(locked.error());
  const Instant now = clock.monotonic_now();
  PacingState& pacing = **locked;
  // Pruning first keeps calls older than the window, an expired global cooldown and forgotten
  // model cooldowns out of the counts and waits below.
  prune_request_window(pacing, now);

  static const telemetry::QueueCounters kNoCounters;
  // A store without counters reports the values of a default-constructed QueueCounters instead of
  // dereferencing null.
  const telemetry::QueueCounters& counters = state.counters ? *state.counters : kNoCounters;
  const std::uint64_t active = read(counters.active);
  const std::uint64_t queued = read(counters.queued);

  const bool unlimited = mode == main::AdmissionMode::kUnlimited;
  const bool adaptive = mode == main::AdmissionMode::kAdaptive;
  Json concurrency_limit = nullptr;
  bool waiting_for_in_flight = false;
  // Unlimited has no limit to report, so null. Otherwise the configured limit, which adaptive mode
  // may lower below.
  Json effective_limit = unlimited ? Json(nullptr) : Json(limit);
  if (adaptive) {
    // Until the store has adapted, the in-flight limit is 2. For example, with 2 active requests
    // the snapshot reports waiting_for_in_flight.
    const std::uint64_t in_flight_limit =
        pacing.adaptive ? pacing.adaptive->concurrency : kDefaultAdaptiveConcurrency;
    concurrency_limit = in_flight_limit;
    waiting_for_in_flight = active >= in_flight_limit;
    // Mirrors next_request_time, which also uses the smaller of the configured and adaptive rpm.
    // With limit 60 and adaptive rpm 42, this reports 42.
    if (pacing.adaptive) effective_limit = std::min(limit, pacing.adaptive->rpm);
  }

  Json retry_after = whole_wait_seconds(next_request_time(pacing, now, limit, mode));
  // A wait that is only for an in-flight slot would otherwise read 0, so a numeric wait under one
  // second is raised to 1.
  if (waiting_for_in_flight && retry_after.is_number() && retry_after.get<double>() < 1.0) {
    retry_after = 1.0;
  }

  Json cooldowns = Json::array();
  auto position = pacing.models.cbegin();
  while (auto entry = next_active_model_cooldown(pacing.models, position, now)) {
    cooldowns.push_back(std::move(*entry));
  }

  Json snapshot = {
      {"requests_last_minute", static_cast<std::uint64_t>(pacing.calls.size())},
      {"local_rpm_limit", unlimited ? Json(nullptr) : Json(limit)},
      {"admission_mode", main::admission_mode_json(mode)},
      {"retry_after_seconds", std::move(retry_after)},
      {"rate_state", "durable"},
      {"effective_rpm_limit", std::move(effective_limit)},
      {"adaptive_concurrency_limit", std::move(concurrency_limit)},
      {"waiting_for_in_flight", waiting_for_in_flight},
      {"model_cooldowns", std::move(cooldowns)},
      {"queued", queued},
      {"active", active},
      {"busy", active != 0 || queued != 0},
      {"completed", read(counters.completed)},
      {"failed", read(counters.failed)},
      {"canceled", read(counters.canceled)},
      {"total_queue_ms", read(counters.total_queue_ms)},
      {"total_upstream_header_ms", read(counters.total_upstream_header_ms)},
      {"stream_bytes", read(counters.stream_bytes)},
  };
  return snapshot;
}

}  // namespace pellorin::scheduler
