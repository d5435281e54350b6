// What one upstream exchange means for the dispatch: a reply for the caller, a rejection that
// names the upstream account, a rate limit, or a failure that ends the dispatch. Only a
// rejection whose body decides between quota, authentication and rate limit has its body read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "failure/failure_code.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/memory_budget.hpp"
#include "scheduler/operation.hpp"
#include "telemetry/in_flight_request.hpp"

namespace pellorin::scheduler {

// A rejection body larger than this counts as unreadable: an upstream that sends an endless
// error body must not grow the router without bound.
inline constexpr std::size_t kMaxRejectionBodyBytes = std::size_t{64} << 20;

namespace outcome {

// A reply for the caller, body unread.
struct Reply {
  platform::UpstreamResponse response;
};

// An NVIDIA 401, 402 or 429, body read.
struct ProviderRejection {
  unsigned status = 0;
  main::FailureCode code = main::FailureCode::kProviderRateLimited;
  std::optional<double> retry_after;
  // As received. Its phrases are searched in its lower-cased text without making that text, so
  // a large body is held once.
  std::string body;
};
struct AccountRejected : ProviderRejection {};     // quota exhausted or authentication failed
struct AccountRateLimited : ProviderRejection {};  // provider_rate_limited

// A 429 from an OpenRouter or compatible connection.
struct RateLimited {
  platform::UpstreamResponse response;  // the body replaced by the bytes read, when it was read
  std::optional<double> retry_after;
  double wait_seconds = 0;
  bool model_scoped = false;
};

// The body of a rejection could not be read; the record is already finished.
struct UnreadableRejection {
  main::ErrorReply error;
};

struct TransportFailed {
  platform::TransportError error;
};

// The request's token fired during the exchange: nobody waits for an answer any more.
struct Cancelled {};

}  // namespace outcome

using UpstreamOutcome =
    std::variant<outcome::Reply, outcome::AccountRejected, outcome::AccountRateLimited,
                 outcome::RateLimited, outcome::UnreadableRejection, outcome::TransportFailed,
                 outcome::Cancelled>;

// What the classification needs of the dispatch.
struct ExchangeContext {
  const config::ProfileConnection& connection;
  OperationKind operation;
  bool cerebras_connection = false;
  std::optional<std::string_view> model_label;
  const config::RoutingSettings& routing;
};

// Reads the whole body, refusing one over `limit` bytes as a body error, and one that `held`
// (when given) cannot hold as the same error; a body whose `headers` declare a length over
// `limit` is refused before any of it is read. `held` draws the memory the body takes, room to
// grow included.
std::expected<std::string, platform::TransportError> read_bounded_body(
    const platform::Headers& headers, platform::UpstreamBody& body, std::size_t limit,
    platform::MemoryReservation* held = nullptr);

std::optional<double> reply_retry_after(const platform::Headers& headers,
                                        const platform::Clock& clock);

// Finishes the attempt as failed with `code` and completion state "rejected", and counts it as
// failed once.
void finish_rejected_attempt(telemetry::InFlightRequest& hold, main::FailureCode code);

UpstreamOutcome classify_upstream_reply(
    std::expected<platform::UpstreamResponse, platform::TransportError> sent,
    const ExchangeContext& exchange, telemetry::InFlightRequest& hold,
    const platform::Clock& clock);

}  // namespace pellorin::scheduler
