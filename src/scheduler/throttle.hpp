// What a rate store learns when a provider throttles: a cooldown per model that escalates with
// repeated throttles, and a global cooldown for the whole store. Every record saves rate.json
// and wakes the store's sleeping admissions so they look again at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pacing/rate_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::scheduler {

// What the provider's answer said about the limit it hit.
enum class ScopeHint {
  kUndetermined,  // the provider did not say
  kAccountLimit,  // account-wide markers in the provider's answer
  kModelLimit,    // the provider limited this model
};

// What a throttle's cooldown covers: the whole account, or only the throttled model.
enum class CooldownScope : std::uint8_t { kAccount, kModel };

// "account" or "model".
std::string_view cooldown_scope_name(CooldownScope scope);

// The answer of a throttle record.
struct ThrottleRecord {
  double delay_seconds = 0;  // the model's cooldown from now, with fraction
  CooldownScope scope = CooldownScope::kModel;
  // Why the scope: "provider_model_limit", "provider_account_limit", "multiple_models_throttled"
  // or "single_model_rejection".
  std::string_view scope_reason;
};

// The record as its JSON answer, keys ascending: "cooldown_scope", "retry_after_seconds" (the
// delay; null when not finite) and "scope_reason".
platform::Json to_json(const ThrottleRecord& record);

inline constexpr std::string_view kInvalidFeedbackError = "Invalid model rate feedback";
inline constexpr std::string_view kModelCooldownRangeError = "Model cooldown exceeds clock range";
inline constexpr std::string_view kInvalidRetryAfterError = "Invalid Retry-After";
inline constexpr std::string_view kRetryAfterRangeError = "Retry-After exceeds clock range";

// Records a throttle of `model`. The cooldown is the provider's Retry-After when given, else
// `base_backoff` doubled for every throttle of the model that came after its previous cooldown
// had ended (at most 2^20 times), never above `max_backoff`; a throttle during a running
// cooldown neither escalates nor shortens it. When the throttle is judged account-wide (the
// account hint, or another model of the store throttled within the last minute) the store's
// global cooldown follows through record_adaptive_rate_limit with `ceiling`, after the model
// cooldown has been saved and the lock let go. The arguments are checked before any lock.
std::expected<ThrottleRecord, std::string> record_throttle(
    std::optional<double> provider_retry_after, std::uint64_t ceiling, ScopeHint hint,
    RateState& state, std::string_view model, double base_backoff, double max_backoff,
    const platform::CancelToken& token, const platform::Clock& clock = platform::system_clock());

// Extends the store's global cooldown to at least `retry_after` seconds from now. Answers
// {"ok":true,"retry_after_seconds":N}, N the whole seconds, rounded up, until the global cooldown
// ends.
std::expected<platform::Json, std::string> record_rate_limit(
    RateState& state, double retry_after, const platform::CancelToken& token,
    const platform::Clock& clock = platform::system_clock());

// The same, and with adaptive pacing: unless a global cooldown was already running, the
// adaptive limit is cut to 7/10 and one request may be in flight. `ceiling` must be positive.
std::expected<platform::Json, std::string> record_adaptive_rate_limit(
    RateState& state, double retry_after, std::uint64_t ceiling, const platform::CancelToken& token,
    const platform::Clock& clock = platform::system_clock());

// The step both share: with a ceiling, the adaptive cut is applied too. Does not prune.
std::expected<platform::Json, std::string> apply_retry_after(
    std::optional<std::uint64_t> ceiling, RateState& state, double retry_after,
    const platform::CancelToken& token, const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::scheduler
