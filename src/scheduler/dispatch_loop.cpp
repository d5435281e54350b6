/*
 * Runs the attempt loop behind dispatch_upstream. The body is prepared once from the first
 * candidate, start_loop records per-dispatch flags, and run_attempt is called until it yields a
 * reply or an error, or until max_attempts is reached. Each attempt opens its telemetry record
 * and, for NVIDIA, a router-wide native queue slot. It gets an account through the token-count
 * lane or through account choice and admission, sends, classifies the answer, and turns it into a
 * reply, an error, or nothing, which means try again. Queue holdings are released once the attempt
 * is dispatched, and the InFlightRequest hold travels on with the reply.
 */
#include "scheduler/dispatch_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "config/provider_kind.hpp"
#include "scheduler/account_choice.hpp"
#include "scheduler/account_state.hpp"
#include "scheduler/admission.hpp"
#include "scheduler/failure_classification.hpp"
#include "scheduler/native_queue_slot.hpp"
#include "scheduler/outcome_bookkeeping.hpp"
#include "scheduler/request_model.hpp"
#include "scheduler/routing_settings.hpp"
#include "scheduler/upstream_request.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::scheduler {
namespace {

using config::ProfileConnection;
using main::ErrorReply;
using main::FailureCode;
using platform::Json;

// The account an attempt goes out on, and the counters that count it in flight.
struct Admitted {
  ProfileConnection connection;
  RateStatePtr account;
  // The counters the hold moves into once dispatched: the token-count lane's own, or the chosen
  // account's.
  std::shared_ptr<telemetry::QueueCounters> in_flight;
  std::uint64_t queue_ms = 0;
  // Released as soon as the attempt is dispatched, before the upstream send.
  std::optional<platform::Semaphore::Permit> nvidia_admission;
};

// Every flag is read from the first candidate, whichever account admission later picks.
DispatchLoop start_loop(const DispatchRequest& request) {
  const ProfileConnection& first = request.candidates.front();
  const config::RoutingSettings& routing = request.registry.routing();
  DispatchLoop loop;
  loop.max_attempts = routing.max_attempts;
  loop.cerebras_connection = first.chat_dialect == chat_dialect::ChatDialect::kCerebras &&
                             first.provider_kind == config::ProviderKind::kCompatible;
  loop.nvidia = first.provider_kind == config::ProviderKind::kNvidia;
  loop.token_count = is_token_count_operation(request.operation.kind);
  const bool paces_models =
      loop.cerebras_connection || routing.nvidia_admission == main::AdmissionMode::kAdaptive;
  // The model label is set only for local chat requests with a body on a connection that paces per
  // model; otherwise admission runs without a model.
  if (request.site.hosting == Hosting::kLocal && paces_models &&
      request.operation.kind == OperationKind::kChat && request.body != nullptr) {
    loop.model_label = request_model_name(*request.body);
  }
  // One correlation id for the whole dispatch; each attempt gets its own record under it, numbered
  // from 1.
  loop.correlation_id = telemetry::new_attempt_id(*request.site.shared.telemetry);
  return loop;
}

// The token-count lane stands in for account choice: at most four such requests run at once.
std::expected<Admitted, ErrorReply> enter_token_count_lane(const DispatchRequest& request,
                                                           const DispatchLoop& loop,
                                                           telemetry::InFlightRequest& hold) {
  DispatchShared& shared = request.site.shared;
  // The lane uses the first candidate's connection directly; no account is chosen.
  Admitted admitted{config::clone_profile_connection(request.candidates.front()), nullptr,
                    shared.token_count_counters, 0, std::nullopt};
  auto account =
      main::load_account_state(request.site, admitted.connection, request.cancel, *request.clock);
  if (!account) return std::unexpected(std::move(account.error()));
  admitted.account = std::move(*account);

  telemetry::QueueCounters& lane = *shared.token_count_counters;
  // Every failure after the queued increment goes through this lambda, so the increment is undone
  // and counted as canceled.
  const auto give_back = [&lane](std::string_view message) {
    lane.queued.fetch_sub(1);
    lane.canceled.fetch_add(1);
    return std::unexpected(scheduler_error(message));
  };
  // fetch_add returns the count before this request. With capacity 16, a seventeenth waiting
  // request fails. The account was loaded before this, so a load failure leaves the lane counters
  // untouched.
  if (lane.queued.fetch_add(1) >= request.registry.routing().queue_capacity) {
    return give_back("Local token-count queue is full");
  }
  // Blocks until a permit frees up; a closed semaphore and a fired token give different messages.
  auto permit = shared.token_count_permits->acquire(request.cancel);
  if (!permit) {
    return give_back(permit.error() == platform::AcquireError::kClosed
                         ? "Local token-count queue closed"
                         : platform::kCancelledError);
  }
  lane.queued.fetch_sub(1);
  // Measured from the queue_start set just before admit, so it includes the account load and the
  // permit wait.
  admitted.queue_ms = milliseconds_since(loop.queue_start, *request.clock);
  lane.total_queue_ms.fetch_add(admitted.queue_ms);
  // Stored in the hold, so the lane permit lasts as long as the attempt's hold.
  hold.lane_permit.emplace(std::move(*permit));
  return admitted;
}

std::expected<Admitted, DispatchError> admit(const DispatchRequest& request,
                                             const DispatchLoop& loop,
                                             telemetry::InFlightRequest& hold) {
  if (loop.token_count) return enter_token_count_lane(request, loop, hold);
  auto chosen = choose_account_and_admit(request, loop, hold);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // The counters are copied before the account pointer is moved into the result.
  auto in_flight = chosen->account->counters;
  return Admitted{std::move(chosen->connection), std::move(chosen->account), std::move(in_flight),
                  chosen->queue_ms, std::move(chosen->nvidia_admission)};
}

DispatchedReply deliver(platform::UpstreamResponse response, const DispatchLoop& loop,
                        telemetry::InFlightRequest& hold, Admitted& admitted,
                        platform::MonotonicTime reply_at) {
  // The totals cover every attempt so far, and the hold moves into the reply with its record still
  // open.
  return DispatchedReply{response.status,
                         std::move(response.headers),
                         std::move(response.body),
                         loop.total_queue_ms,
                         loop.total_upstream_header_ms,
                         std::move(hold),
                         std::move(admitted.connection),
                         reply_at};
}

// One attempt: a reply for the caller, an error that ends the dispatch, or nothing when an NVIDIA
// account rejected the request and the loop may try again.
std::expected<std::optional<DispatchedReply>, DispatchError> run_attempt(
    const DispatchRequest& request, DispatchLoop& loop, std::uint64_t attempt_index,
    const UpstreamBodyText& upstream_body) {
  // Stands in when the client sent no headers, so open_attempt always has a reference.
  static const platform::Headers kNoHeaders;
  const platform::Clock& clock = *request.clock;
  DispatchShared& shared = request.site.shared;
  telemetry::InFlightRequest hold(
      telemetry::open_attempt(shared.telemetry, operation_label(request.operation), request.body,
                              request.client_headers ? *request.client_headers : kNoHeaders,
                              loop.correlation_id, attempt_index + 1),
      nullptr);
  // This id is stamped into the reply headers next to the correlation id.
  const std::string attempt_id = hold.guard->open_record()->id;

  std::optional<NativeQueueSlot> native_slot;
  if (loop.nvidia) {
    native_slot.emplace(shared.queue_depth);
    // The slot counts NVIDIA requests waiting across the router; at capacity this attempt ends
    // with the queue-full error before any account is chosen.
    if (native_slot->ahead() >= request.registry.routing().queue_capacity) {
      return std::unexpected(scheduler_error(kQueueFullError));
    }
  }
  // Reset on each attempt, so a retry's queue time starts fresh.
  loop.queue_start = clock.monotonic_now();
  auto admitted = admit(request, loop, hold);
  if (!admitted) return std::unexpected(std::move(admitted.error()));

  telemetry::mark_attempt_dispatched(*hold.guard,
                                     config::provider_kind_name(admitted->connection.provider_kind),
                                     admitted->connection.profile_name);
  if (auto* record = hold.guard->open_record()) {
    // The record's queue_ms is this attempt's whole wait since queue_start, which can exceed the
    // admission queue_ms added to the loop total below.
    record->queue_ms = milliseconds_since(loop.queue_start, clock);
  }
  // From here the attempt counts as in flight on its counters, and the NVIDIA admission and native
  // slot are let go so later requests can be admitted while this one waits on the provider.
  hold.dispatch_on(admitted->in_flight);
  admitted->nvidia_admission.reset();
  native_slot.reset();
  loop.total_queue_ms += admitted->queue_ms;
  const platform::MonotonicTime dispatched_at = clock.monotonic_now();

  const ProfileConnection& connection = admitted->connection;
  auto url =
      upstream_request_url(connection, request.site.upstream_url, request.operation, request.body);
  if (!url) return std::unexpected(std::move(url.error()));
  // Header time is measured from here, after the URL is built, not from dispatch.
  const platform::MonotonicTime attempt_start = clock.monotonic_now();
  auto upstream =
      build_upstream_request(connection, request.registry, std::move(*url), request.operation.kind,
                             upstream_body, request.client_headers);
  if (!upstream) return std::unexpected(std::move(upstream.error()));
  // A failed send still goes to classification below, which tells a cancellation from a transport
  // failure.
  auto sent = connection.client->send(std::move(*upstream), request.cancel);
  const platform::MonotonicTime reply_at = clock.monotonic_now();
  if (sent) {
    // Header time is added only when the send returned a response.
    loop.total_upstream_header_ms +=
        stamp_reply_headers(*sent, loop.correlation_id, attempt_id, hold, attempt_start, clock);
  }
  const ExchangeContext exchange{connection, request.operation.kind, loop.cerebras_connection,
                                 loop.model_label, request.registry.routing()};
  UpstreamOutcome outcome = classify_upstream_reply(std::move(sent), exchange, hold, clock);

  const AttemptContext attempt{request, loop,          connection,   *admitted->account,
                               hold,    attempt_index, dispatched_at};
  using Result = std::expected<std::optional<DispatchedReply>, DispatchError>;
  // Each classified outcome ends the dispatch except an account rejection, which returns nothing
  // so dispatch_upstream tries again.
  return std::visit(
      [&](auto& step) -> Result {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, outcome::Cancelled>) {
          return std::unexpected(scheduler_error(platform::kCancelledError));
        } else if constexpr (std::is_same_v<Step, outcome::TransportFailed>) {
          // A transport failure is recorded and ends the dispatch, since the provider may have
          // received the request.
          return std::unexpected(record_transport_failure(attempt, step.error));
        } else if constexpr (std::is_same_v<Step, outcome::UnreadableRejection>) {
          return std::unexpected(std::move(step.error));
        } else if constexpr (std::is_same_v<Step, outcome::AccountRejected> ||
                             std::is_same_v<Step, outcome::AccountRateLimited>) {
          // The recorded failure becomes last_failure, the error returned if the attempt limit
          // runs out.
          auto rejected = record_account_rejection(attempt, std::move(step));
          if (!rejected) return std::unexpected(std::move(rejected.error()));
          loop.last_failure = std::move(*rejected);
          return std::nullopt;
        } else if constexpr (std::is_same_v<Step, outcome::RateLimited>) {
          // The rate limit is recorded first; a failed record ends the dispatch, otherwise the
          // provider's 429 goes to the client.
          if (auto recorded = record_rate_limited(attempt, step); !recorded) {
            return std::unexpected(std::move(recorded.error()));
          }
          return deliver(std::move(step.response), loop, hold, *admitted, reply_at);
        } else {
          const unsigned status = step.response.status;
          // Only a success status is recorded as a success; any other status is passed to the
          // caller without bookkeeping here.
          if (platform::is_success_status(status)) {
            if (auto recorded = record_success(attempt); !recorded) {
              return std::unexpected(std::move(recorded.error()));
            }
          }
          return deliver(std::move(step.response), loop, hold, *admitted, reply_at);
        }
      },
      outcome);
}

}  // namespace

// Every scheduler-side refusal is a 503 with the scheduler-unavailable code and the given message.
main::ErrorReply scheduler_error(std::string_view message) {
  return main::build_error_reply(503, main::FailureCode::kSchedulerUnavailable, message);
}

std::uint64_t milliseconds_since(platform::MonotonicTime from, const platform::Clock& clock) {
  const auto elapsed = clock.monotonic_now() - from;
  // Floors to whole milliseconds and clamps at 0; 1.9 ms elapsed gives 1.
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::floor<std::chrono::milliseconds>(elapsed).count(), 0));
}

std::expected<DispatchedReply, DispatchError> dispatch_upstream(const DispatchRequest& request) {
  // Checked first, because the body and every loop flag are taken from the first candidate.
  if (request.candidates.empty()) {
    return std::unexpected(main::build_error_reply(503, FailureCode::kAccountsUnavailable,
                                                   kAccountsUnavailableMessage));
  }
  // Prepared once and reused unchanged by every attempt.
  auto upstream_body =
      prepare_upstream_body(request.operation.kind, request.body, request.candidates.front());
  if (!upstream_body) return std::unexpected(std::move(upstream_body.error()));
  DispatchLoop loop = start_loop(request);
  for (;;) {
    // With max_attempts 3 and three account rejections, the third rejection is returned; the
    // retry-exhausted 429 appears only when no failure was recorded, as with max_attempts 0.
    if (loop.attempts_made >= loop.max_attempts) {
      if (loop.last_failure) return std::unexpected(std::move(*loop.last_failure));
      return std::unexpected(main::build_error_reply(429, FailureCode::kRetryExhausted,
                                                     "Configured request attempt limit reached"));
    }
    // Post-increment: the attempt index is 0-based while the count covers this attempt.
    const std::uint64_t attempt_index = loop.attempts_made++;
    auto attempt = run_attempt(request, loop, attempt_index, *upstream_body);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    // An empty result means an account rejected the request, so the loop runs again at once.
    if (*attempt) return std::move(**attempt);
  }
}

}  // namespace pellorin::scheduler
