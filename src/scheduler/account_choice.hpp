// Choosing, among the candidate connections of a request, the upstream account that can serve it
// soonest, and waiting until the scheduler admits the request on that account.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "pacing/rate_state.hpp"
#include "platform/semaphore.hpp"
#include "scheduler/dispatch_request.hpp"
#include "telemetry/in_flight_request.hpp"

namespace pellorin::scheduler {

inline constexpr std::string_view kAccountsUnavailableMessage =
    "All selected account credentials are quarantined or quotas exhausted; inspect account status";

// The ordering key of one candidate, compared field by field, smaller first.
struct CandidateScore {
  double wait = 0;           // seconds until the account (and the model) may take a request
  std::uint64_t load = 0;    // queued plus active requests
  std::uint64_t pinned = 1;  // 0 for the session's pinned profile
  std::uint64_t picks = 0;   // times this profile was chosen before
  std::uint64_t served = 0;  // completed plus failed requests of the account

  // Strictly smaller; a wait that is not a number never wins.
  bool beats(const CandidateScore& other) const;
};

struct ChosenAccount {
  config::ProfileConnection connection;
  RateStatePtr account;
  std::uint64_t queue_ms = 0;
  // For an NVIDIA request: the router-wide admission lock, held until the request is dispatched.
  std::optional<platform::Semaphore::Permit> nvidia_admission;
};

// Chooses the account and waits for its admission; every pass re-reads the pin and re-scores
// every candidate. With no usable candidate the attempt's record is finished as failed and the
// stored provider error (else 503 "accounts_unavailable") is returned.
std::expected<ChosenAccount, DispatchError> choose_account_and_admit(
    const DispatchRequest& request, const DispatchLoop& loop, telemetry::InFlightRequest& hold);

}  // namespace pellorin::scheduler
