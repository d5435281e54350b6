/*
 * Records what a classified attempt outcome means for shared state: transport failures, NVIDIA
 * account rejections, other rate limits and successes. An NVIDIA rejection either blocks the
 * credential or quota owner, or throttles the account or one model in its rate store. Rate limits
 * post a notice and set backoff on the telemetry record, and failures are passed to the router's
 * failure observer. The rejection, rate-limit and success recorders return an ErrorReply when
 * accounts or rate state cannot be written. Success clears a model throttle recorded no later than
 * the dispatch and pins the session to the serving profile.
 */
#include "scheduler/outcome_bookkeeping.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "accounts/blocks.hpp"
#include "pacing/retry_after.hpp"
#include "platform/text.hpp"
#include "scheduler/rate_limit_notices.hpp"
#include "scheduler/request_model.hpp"
#include "scheduler/routing_settings.hpp"
#include "scheduler/throttle.hpp"
#include "telemetry/attempt_words.hpp"

namespace pellorin::scheduler {
namespace {

using main::ErrorReply;
using main::FailureCode;
using platform::Json;
using telemetry::BackoffScope;
using telemetry::BackoffSource;

// Caps the exponent, so the backoff stops doubling after 20 steps; at most initial × 2^20 before
// the maximum applies.
constexpr std::uint64_t kMaxBackoffDoublings = 20;

// Wording by which an NVIDIA rate limit says it covers the whole account or organisation.
constexpr std::array<std::string_view, 7> kAccountWidePhrases = {
    "account_rate_limit", "organization_rate_limit", "per account",      "per-account",
    "account-wide",       "organization-wide",       "global rate limit"};

// Reading or writing rate state failed: answered as 503.
ErrorReply rate_state_error(std::string_view message) {
  return main::build_error_reply(503, FailureCode::kRateStateUnavailable, message);
}

// A missing or infinite number becomes JSON null, since JSON has no infinity.
Json finite_or_null(std::optional<double> seconds) {
  return seconds && std::isfinite(*seconds) ? Json(*seconds) : Json(nullptr);
}

BackoffSource backoff_source(const std::optional<double>& retry_after) {
  return retry_after ? BackoffSource::kProviderRetryAfter : BackoffSource::kRouterBackoff;
}

// How an NVIDIA rejection was answered: the cooldown (rate limits only) and what it covers.
struct RejectionEffect {
  // A block sets no cooldown; the defaults below are exactly what block_account reports.
  std::optional<double> cooldown;
  BackoffSource source = BackoffSource::kAccountBlock;
  CooldownScope scope = CooldownScope::kAccount;
  std::string_view reason = "legacy_account_policy";
};

std::expected<RejectionEffect, ErrorReply> block_account(
    const AttemptContext& attempt, const outcome::ProviderRejection& rejected) {
  accounts::AccountsStore& store = *attempt.request.site.shared.accounts;
  // An authentication failure blocks the credential itself, while quota exhaustion blocks the
  // quota owner. A failed write becomes an account-state error.
  auto blocked = rejected.code == FailureCode::kAuthenticationFailed
                     ? accounts::block_credential(store, attempt.connection, rejected.code,
                                                  attempt.request.cancel)
                     : accounts::block_quota_owner(store, attempt.connection, rejected.code,
                                                   attempt.request.cancel);
  if (!blocked) return std::unexpected(main::account_state_failure(blocked.error()));
  return RejectionEffect{};
}

std::expected<RejectionEffect, ErrorReply> throttle_account(
    const AttemptContext& attempt, const outcome::ProviderRejection& rejected) {
  const DispatchRequest& request = attempt.request;
  const config::RegistryView& registry = request.registry;
  const config::RoutingSettings& routing = registry.routing();
  const config::ProfileConnection& connection = attempt.connection;
  // A provider Retry-After wins over router backoff. Example: with an initial 2 s and attempt
  // index 2 and no Retry-After, the delay is 2 × 2² = 8 s, capped by retry_max_seconds.
  const double delay =
      rejected.retry_after.value_or(router_backoff_seconds(attempt.attempt_index, routing));
  const std::uint64_t limit = connection.requests_per_minute;
  RejectionEffect effect;
  effect.source = backoff_source(rejected.retry_after);
  // With a model label, record_throttle decides between model and account scope, and account-wide
  // wording in the body is passed as a hint.
  if (const auto model = attempt.loop.model_label) {
    const bool account_wide = platform::lowercase_contains_any(rejected.body, kAccountWidePhrases);
    auto recorded = record_throttle(
        rejected.retry_after, limit,
        account_wide ? ScopeHint::kAccountLimit : ScopeHint::kUndetermined, attempt.account, *model,
        routing.retry_initial_seconds, routing.retry_max_seconds, request.cancel, *request.clock);
    if (!recorded) return std::unexpected(rate_state_error(recorded.error()));
    // The recorded delay is used when it is finite; otherwise the delay computed above stands.
    effect.cooldown = std::isfinite(recorded->delay_seconds) ? recorded->delay_seconds : delay;
    if (recorded->scope == CooldownScope::kModel) {
      effect.scope = CooldownScope::kModel;
      effect.reason = "single_model_rejection";
    } else {
      effect.reason = account_wide ? "provider_account_limit" : "multiple_models_throttled";
    }
    return effect;
  }
  // Without a model label the whole account is limited. Routes in adaptive admission also pass the
  // connection's per-minute request limit.
  const bool adaptive =
      main::route_admission_mode(registry, connection.provider_kind, connection.profile_name) ==
      main::AdmissionMode::kAdaptive;
  auto recorded = adaptive
                      ? record_adaptive_rate_limit(attempt.account, delay, limit, request.cancel,
                                                   *request.clock)
                      : record_rate_limit(attempt.account, delay, request.cancel, *request.clock);
  if (!recorded) return std::unexpected(rate_state_error(recorded.error()));
  effect.cooldown = delay;
  return effect;
}

// Keeps the failure for model health and the status report. The dispatch goes on whatever
// happens there: a token that fired while waiting for the slot ends it soon anyway.
void observe_failure(const AttemptContext& attempt, Json::object_t observation) {
  const DispatchRequest& request = attempt.request;
  const std::string label = operation_label(request.operation);
  // The reported model is the body's model name, else the operation label, such as
  // "media-poll/<id>" for a GET. `model` may view `label`, which lives until the observer returns.
  const std::string_view model =
      request.body == nullptr ? label : request_model_name(*request.body).value_or(label);
  const FailureObserver& observer = request.site.shared.observe_failure;
  if (!observer) return;
  observer(std::move(observation), attempt.connection, model, request.operation, request.cancel,
           *request.clock);
}

// The notice names a model only for a model-scoped cooldown; without a notice writer nothing is
// posted.
void post_notice(const AttemptContext& attempt, double cooldown, bool from_retry_after,
                 bool model_scope) {
  const std::shared_ptr<messages::NoticeWriter>& notices = attempt.request.site.shared.notices;
  if (!notices) return;
  main::post_rate_limit_message(*notices, attempt.connection, cooldown, from_retry_after,
                                model_scope ? attempt.loop.model_label : std::nullopt);
}

BackoffScope scope_of(CooldownScope scope) {
  return scope == CooldownScope::kModel ? BackoffScope::kModel : BackoffScope::kAccount;
}

}  // namespace

// Example: with initial 1 s and maximum 30 s, indices 0 to 4 give 1, 2, 4, 8 and 16 s, and index 5
// gives min(32, 30) = 30 s. A NaN maximum leaves the product uncapped.
double router_backoff_seconds(std::uint64_t attempt_index, const config::RoutingSettings& routing) {
  const double initial = routing.retry_initial_seconds;
  const double maximum = routing.retry_max_seconds;
  const double product =
      initial * std::exp2(static_cast<double>(std::min(attempt_index, kMaxBackoffDoublings)));
  if (std::isnan(maximum)) return product;
  return std::min(product, maximum);
}

// A transport failure is always recorded as a non-retryable connection failure with unknown
// completion state, and answered with 502.
ErrorReply record_transport_failure(const AttemptContext& attempt,
                                    const platform::TransportError& error) {
  if (attempt.hold.guard) telemetry::set_transport_error(*attempt.hold.guard, error);
  telemetry::fail_attempt(attempt.hold, FailureCode::kConnectionFailed,
                          main::CompletionState::kUnknown);
  observe_failure(
      attempt,
      {{"code", std::string(failure_code_name(FailureCode::kConnectionFailed))},
       {"completion_state", std::string(completion_state_name(main::CompletionState::kUnknown))},
       {"retryable", false}});
  return main::build_error_reply(502, FailureCode::kConnectionFailed, kTransportFailedMessage);
}

std::expected<DispatchError, ErrorReply> record_account_rejection(
    const AttemptContext& attempt, outcome::ProviderRejection&& rejected) {
  // Only the rate-limit code throttles; quota and authentication failures block. A failed write
  // returns its error before any notice, backoff or record is touched.
  const bool rate_limited = rejected.code == FailureCode::kProviderRateLimited;
  auto effect =
      rate_limited ? throttle_account(attempt, rejected) : block_account(attempt, rejected);
  if (!effect) return std::unexpected(std::move(effect.error()));

  // Only a throttle posts a notice and sets backoff. throttle_account sets a cooldown on both of
  // its paths, so the fallback of 0 serves only as a default.
  if (rate_limited) {
    post_notice(attempt, effect->cooldown.value_or(0), rejected.retry_after.has_value(),
                effect->scope == CooldownScope::kModel);
  }
  if (rate_limited && attempt.hold.guard) {
    telemetry::set_backoff(*attempt.hold.guard, rejected.retry_after, effect->cooldown.value_or(0),
                           effect->source, scope_of(effect->scope));
  }
  // The backoff is set on the record before the record is finished.
  finish_rejected_attempt(attempt.hold, rejected.code);
  observe_failure(attempt, {{"code", main::failure_code_name(rejected.code)},
                            {"http_status", rejected.status},
                            {"retry_after_seconds", finite_or_null(effect->cooldown)},
                            {"provider_retry_after_seconds", finite_or_null(rejected.retry_after)},
                            {"backoff_source", telemetry::backoff_source_name(effect->source)},
                            {"cooldown_scope", cooldown_scope_name(effect->scope)},
                            {"scope_reason", effect->reason},
                            {"retryable", false}});

  // The provider's body is relayed along with the connection's credential. error_details then adds
  // the profile, account, 1-based attempt count, correlation id and the cooldown fields the
  // observation also carries.
  ErrorReply error = main::relay_provider_error(rejected.status, std::move(rejected.body),
                                                rejected.code, attempt.connection.credential.view(),
                                                main::ProviderBodyReading::kBytes);
  Json& details = error.body["error_details"];
  details["connection_profile"] = attempt.connection.profile_name;
  details["account_id"] = attempt.connection.account_id;
  details["attempts"] = attempt.attempt_index + 1;
  details["correlation_id"] = attempt.loop.correlation_id;
  details["retry_after_seconds"] = finite_or_null(effect->cooldown);
  details["provider_retry_after_seconds"] = finite_or_null(rejected.retry_after);
  details["backoff_source"] = telemetry::backoff_source_name(effect->source);
  details["cooldown_scope"] = cooldown_scope_name(effect->scope);
  details["scope_reason"] = effect->reason;
  DispatchError enriched(std::move(error));
  enriched.correlation_id = attempt.loop.correlation_id;
  enriched.connection_profile = attempt.connection.profile_name;
  enriched.account_id = attempt.connection.account_id;
  // The top-level wait is set only for a finite cooldown, so a block, which has none, leaves it
  // empty.
  if (effect->cooldown && std::isfinite(*effect->cooldown)) {
    enriched.retry_after_seconds = effect->cooldown;
  }
  return enriched;
}

std::expected<void, ErrorReply> record_rate_limited(const AttemptContext& attempt,
                                                    const outcome::RateLimited& limited) {
  const DispatchRequest& request = attempt.request;
  if (attempt.hold.guard) {
    telemetry::set_backoff(*attempt.hold.guard, limited.retry_after, limited.wait_seconds,
                           backoff_source(limited.retry_after),
                           limited.model_scoped ? BackoffScope::kModel : BackoffScope::kProvider);
  }
  // A model-scoped limit passes wait_seconds as the delay and as both retry bounds, with no
  // request limit. It falls back to an account-wide limit when the loop knows no model label.
  if (limited.model_scoped && attempt.loop.model_label) {
    auto recorded = record_throttle(
        limited.wait_seconds, 0, ScopeHint::kModelLimit, attempt.account, *attempt.loop.model_label,
        limited.wait_seconds, limited.wait_seconds, request.cancel, *request.clock);
    if (!recorded) return std::unexpected(rate_state_error(recorded.error()));
  } else {
    auto recorded =
        record_rate_limit(attempt.account, limited.wait_seconds, request.cancel, *request.clock);
    if (!recorded) return std::unexpected(rate_state_error(recorded.error()));
  }
  post_notice(attempt, limited.wait_seconds, limited.retry_after.has_value(), limited.model_scoped);
  const CooldownScope scope =
      limited.model_scoped ? CooldownScope::kModel : CooldownScope::kAccount;
  // Unlike an account rejection, this observation carries no retryable flag and no backoff source.
  observe_failure(attempt, {{"code", "provider_rate_limited"},
                            {"http_status", 429},
                            {"retry_after_seconds", finite_or_null(limited.wait_seconds)},
                            {"cooldown_scope", cooldown_scope_name(scope)}});
  return {};
}

std::expected<void, ErrorReply> record_success(const AttemptContext& attempt) {
  const DispatchRequest& request = attempt.request;
  // Only NVIDIA and Cerebras connections pace per model, so only they can hold a model throttle to
  // clear.
  const bool paces_models = attempt.connection.provider_kind == config::ProviderKind::kNvidia ||
                            attempt.loop.cerebras_connection;
  if (attempt.loop.model_label && paces_models) {
    bool removed = false;
    {
      // The pacing lock waits on the request's token; a token that fired is reported as rate state
      // unavailable.
      auto pacing = attempt.account.pacing.lock(request.cancel);
      if (!pacing) return std::unexpected(rate_state_error(platform::kCancelledError));
      const auto found = (*pacing)->models.find(*attempt.loop.model_label);
      // A throttle recorded after this request left belongs to a later answer and stays.
      if (found != (*pacing)->models.end() && found->second.failed_at <= attempt.dispatched_at) {
        (*pacing)->models.erase(found);
        // The cleared state is saved while the pacing lock is still held.
        auto saved = save_rate_state(attempt.account, **pacing, request.clock->monotonic_now());
        if (!saved) return std::unexpected(rate_state_error(saved.error()));
        removed = true;
      }
    }
    // Waiters are woken after the lock's scope has ended, and only when a throttle was actually
    // cleared.
    if (removed) attempt.account.wake.notify_all();
  }
  // Affinity is stored only after the rate state was updated; a failed lock or save returns early
  // and leaves the session unpinned.
  if (request.affinity_key) {
    request.site.shared.session_affinity.store(*request.affinity_key,
                                               attempt.connection.profile_name);
  }
  return {};
}

}  // namespace pellorin::scheduler
