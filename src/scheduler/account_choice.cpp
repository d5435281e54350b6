/*
 * Chooses the account that serves a request and waits for its admission. choose_account_and_admit
 * repeats a pass. For a loop with `nvidia` set, it first takes the router-wide selection permit.
 * It then locks the shared pick counts, reads the session pin and scores every candidate through
 * evaluate, keeping the best by CandidateScore::beats. A choice that is not kNvidia counts the
 * pick, drops the lock and waits in acquire_admission. A kNvidia choice reserves a slot and
 * returns on a grant; otherwise it releases the lock and permit, sleeps and starts a fresh pass.
 * Cancellation at any step becomes the cancelled error.
 */
#include "scheduler/account_choice.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "accounts/availability.hpp"
#include "pacing/pacing_clock.hpp"
#include "pacing/status_snapshot.hpp"
#include "scheduler/account_state.hpp"
#include "scheduler/routing_settings.hpp"

namespace pellorin::scheduler {
namespace {

using config::ProfileConnection;
using config::ProviderKind;
using main::ErrorReply;
using main::FailureCode;

// The limit and the mode admission uses on a connection's account.
struct Pacing {
  std::uint64_t limit = 0;
  main::AdmissionMode mode = main::AdmissionMode::kPaced;
};

// The limit is the connection's requests per minute; the mode comes from the route's admission
// settings for its provider kind and profile.
Pacing pacing_for(const config::RegistryView& registry, const ProfileConnection& connection) {
  return {connection.requests_per_minute,
          main::route_admission_mode(registry, connection.provider_kind, connection.profile_name)};
}

// connection points into request.candidates and is valid only while that request lives.
struct Candidate {
  const ProfileConnection* connection = nullptr;
  RateStatePtr account;
  Pacing pacing;
  CandidateScore score;
};

// Whether the connection's credential or quota owner is blocked; Cancelled as an error reply.
std::expected<bool, ErrorReply> is_blocked(const DispatchRequest& request,
                                           const ProfileConnection& connection) {
  // Only kNvidia connections are checked; every other connection counts as available.
  if (connection.provider_kind != ProviderKind::kNvidia) return false;
  auto reason =
      accounts::check_account_available(*request.site.shared.accounts, connection, request.cancel);
  // An empty expected means the check was cancelled; an inner value is a block reason.
  if (!reason) return std::unexpected(scheduler_error(platform::kCancelledError));
  return reason->has_value();
}

// The model's remaining cooldown on the account, taken up to the next whole second.
std::expected<double, ErrorReply> model_cooldown_seconds(RateState& account, std::string_view model,
                                                         const DispatchRequest& request) {
  auto pacing = account.pacing.lock(request.cancel);
  if (!pacing) return std::unexpected(scheduler_error(platform::kCancelledError));
  const auto found = (*pacing)->models.find(model);
  if (found == (*pacing)->models.end()) return 0.0;
  const Instant now = request.clock->monotonic_now();
  if (found->second.until <= now) return 0.0;
  // Example: 2.3 seconds left become 3.
  return std::ceil(to_seconds(found->second.until - now));
}

std::expected<std::optional<Candidate>, ErrorReply> evaluate(
    const DispatchRequest& request, const DispatchLoop& loop, const ProfileConnection& connection,
    const std::optional<std::string>& pin, const std::map<std::string, std::uint64_t>& uses) {
  auto blocked = is_blocked(request, connection);
  if (!blocked) return std::unexpected(std::move(blocked.error()));
  if (*blocked) return std::nullopt;
  auto account = main::load_account_state(request.site, connection, request.cancel, *request.clock);
  if (!account) return std::unexpected(std::move(account.error()));
  // The check runs again after the state loads, so a block that appears while loading still drops
  // the candidate.
  blocked = is_blocked(request, connection);
  if (!blocked) return std::unexpected(std::move(blocked.error()));
  if (*blocked) return std::nullopt;

  Candidate candidate{
      &connection, std::move(*account), pacing_for(request.registry, connection), {}};
  auto load = admission_load(candidate.pacing.limit, *candidate.account, candidate.pacing.mode,
                             request.cancel, *request.clock);
  if (!load) return std::unexpected(scheduler_error(platform::kCancelledError));
  CandidateScore& score = candidate.score;
  score.wait = load->retry_after_seconds;
  if (loop.model_label) {
    auto cooldown = model_cooldown_seconds(*candidate.account, *loop.model_label, request);
    if (!cooldown) return std::unexpected(std::move(cooldown.error()));
    // The wait is the later of the account's retry time and the model's cooldown.
    score.wait = std::max(score.wait, *cooldown);
  }
  score.load = load->active + load->queued;
  score.pinned = pin && *pin == connection.profile_name ? 0 : 1;
  const auto picked = uses.find(connection.profile_name);
  score.picks = picked == uses.end() ? 0 : picked->second;
  const telemetry::QueueCounters& counters = *candidate.account->counters;
  score.served = counters.completed.load() + counters.failed.load();
  return candidate;
}

DispatchError no_candidate(const DispatchLoop& loop, telemetry::InFlightRequest& hold) {
  // Only an attempt with a guard has a record to finish.
  if (hold.guard) telemetry::finish_attempt(*hold.guard, telemetry::AttemptOutcome::kFailed);
  if (loop.last_failure) return *loop.last_failure;
  return main::build_error_reply(503, FailureCode::kAccountsUnavailable,
                                 kAccountsUnavailableMessage);
}

}  // namespace

bool CandidateScore::beats(const CandidateScore& other) const {
  if (std::isnan(wait)) return false;
  if (std::isnan(other.wait)) return true;
  // Fields are compared in order. Wait 0 with load 3 beats wait 0 with load 5, and equal waits and
  // loads fall to the pin, then picks, then served. Two NaN waits beat neither way.
  return std::tie(wait, load, pinned, picks, served) <
         std::tie(other.wait, other.load, other.pinned, other.picks, other.served);
}

std::expected<ChosenAccount, DispatchError> choose_account_and_admit(
    const DispatchRequest& request, const DispatchLoop& loop, telemetry::InFlightRequest& hold) {
  const platform::CancelToken& cancel = request.cancel;
  const platform::Clock& clock = *request.clock;
  for (;;) {
    // Declared inside the loop, so a permit not moved into the result is released when the pass
    // ends.
    std::optional<platform::Semaphore::Permit> nvidia_admission;
    if (loop.nvidia) {
      auto permit = request.site.shared.nvidia_selection_permit.acquire(cancel);
      if (!permit) return std::unexpected(scheduler_error(platform::kCancelledError));
      nvidia_admission.emplace(std::move(*permit));
    }
    // The pick counts stay locked from scoring until the pick is counted, so concurrent selections
    // see each other's picks.
    auto selection = request.site.shared.connection_uses.lock(cancel);
    if (!selection) return std::unexpected(scheduler_error(platform::kCancelledError));
    std::optional<std::string> pin;
    if (request.affinity_key)
      pin = request.site.shared.session_affinity.lookup(*request.affinity_key);

    std::optional<Candidate> best;
    for (const ProfileConnection& connection : request.candidates) {
      auto candidate = evaluate(request, loop, connection, pin, **selection);
      if (!candidate) return std::unexpected(std::move(candidate.error()));
      // beats is strict, so among equal scores the earliest candidate stays.
      if (*candidate && (!best || (*candidate)->score.beats(best->score))) {
        best = std::move(*candidate);
      }
    }
    if (!best) return std::unexpected(no_candidate(loop, hold));

    ChosenAccount chosen{config::clone_profile_connection(*best->connection), best->account, 0, {}};
    const Pacing pacing = best->pacing;
    if (chosen.connection.provider_kind != ProviderKind::kNvidia) {
      (**selection)[chosen.connection.profile_name] += 1;
      { auto released = std::move(*selection); }
      const std::optional<std::string_view> model =
          loop.cerebras_connection ? loop.model_label : std::nullopt;
      const std::uint64_t capacity = request.registry.routing().queue_capacity;
      auto admitted = request.sleep == nullptr
                          ? acquire_admission(model, pacing.limit, capacity, *chosen.account,
                                              pacing.mode, cancel, clock)
                          : acquire_admission(model, pacing.limit, capacity, *chosen.account,
                                              pacing.mode, cancel, clock, *request.sleep);
      if (!admitted) return std::unexpected(scheduler_error(admitted.error()));
      chosen.queue_ms = milliseconds_since(loop.queue_start, clock);
      return chosen;
    }

    // Read before the reservation, so a cooldown recorded meanwhile still ends the wait.
    const std::uint64_t seen = chosen.account->wake.generation();
    auto decision =
        reserve_slot(loop.model_label, pacing.limit, *chosen.account, pacing.mode, cancel, clock);
    if (!decision) return std::unexpected(scheduler_error(decision.error()));
    if (decision->granted) {
      chosen.queue_ms = milliseconds_since(loop.queue_start, clock);
      chosen.account->counters->total_queue_ms.fetch_add(chosen.queue_ms);
      (**selection)[chosen.connection.profile_name] += 1;
      // Moved into the result so the kNvidia permit stays held past this return.
      chosen.nvidia_admission = std::move(nvidia_admission);
      return chosen;
    }
    const std::optional<Instant::duration> wait =
        std::isfinite(decision->retry_after_seconds)
            ? seconds_to_duration(decision->retry_after_seconds)
            : std::nullopt;
    // An infinite or NaN retry time cannot become a deadline, so it fails the request.
    if (!wait) return std::unexpected(scheduler_error(kInvalidWaitError));
    { auto released = std::move(*selection); }
    // Both the pick lock and the permit are dropped before sleeping, so other requests can select
    // meanwhile.
    nvidia_admission.reset();
    const Instant deadline =
        clock.monotonic_now() + std::min(*wait, Instant::duration(kLongestAdmissionSleep));
    const platform::WakeReason woke =
        request.sleep == nullptr ? chosen.account->wake.wait_until(deadline, cancel, seen)
                                 : (*request.sleep)(deadline, chosen.account->wake, seen, cancel);
    if (woke == platform::WakeReason::kCancelled) {
      return std::unexpected(scheduler_error(platform::kCancelledError));
    }
  }
}

}  // namespace pellorin::scheduler
