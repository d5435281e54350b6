// What the dispatch records after an upstream exchange, before it returns or tries again:
// blocked credentials and quota owners, cooldowns and pacing cuts, the attempt record's backoff
// and failure fields, the enriched error of a rejected attempt, and on success the end of a model
// cooldown and the session's pin.
#pragma once

#include <cstdint>
#include <expected>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "pacing/rate_state.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "scheduler/dispatch_request.hpp"
#include "scheduler/failure_classification.hpp"
#include "telemetry/in_flight_request.hpp"

namespace pellorin::scheduler {

inline constexpr std::string_view kTransportFailedMessage =
    "Provider transport failed; completion is unknown. No automatic resubmission.";

// One dispatched attempt, as the bookkeeping sees it.
struct AttemptContext {
  const DispatchRequest& request;
  const DispatchLoop& loop;
  const config::ProfileConnection& connection;
  RateState& account;
  telemetry::InFlightRequest& hold;
  std::uint64_t attempt_index = 0;
  platform::MonotonicTime dispatched_at{};
};

// The router's own delay after an NVIDIA rate limit without Retry-After: retry.initial_seconds
// doubled per attempt index (at most 2^20 times), never above retry.max_seconds; both are held
// to the longest wait the router honours.
double router_backoff_seconds(std::uint64_t attempt_index, const config::RoutingSettings& routing);

// A send that produced no reply: the record fails as "connection_failed" with completion state
// "unknown"; the answer is the 502 that ends the dispatch.
main::ErrorReply record_transport_failure(const AttemptContext& attempt,
                                          const platform::TransportError& error);

// An NVIDIA rejection: blocks the credential or quota owner, or throttles the account, finishes
// the record as failed and gives the provider's error enriched with the dispatch's details (the
// next attempt's `last_failure`). A store that cannot be written ends the dispatch with its 503.
// The rejection's body moves into the error.
std::expected<DispatchError, main::ErrorReply> record_account_rejection(
    const AttemptContext& attempt, outcome::ProviderRejection&& rejection);

// An OpenRouter or compatible 429: the cooldown on the account (or on the model of a
// Cerebras-compatible request); the record stays open for the caller.
std::expected<void, main::ErrorReply> record_rate_limited(const AttemptContext& attempt,
                                                          const outcome::RateLimited& limited);

// A 2xx reply: a model cooldown that ended before the send is removed, and the session is pinned
// to the answering profile.
std::expected<void, main::ErrorReply> record_success(const AttemptContext& attempt);

}  // namespace pellorin::scheduler
