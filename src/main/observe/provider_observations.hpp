// What upstream traffic tells the router about its providers. A failure is kept as the router's
// last provider failure (the status report's "last_error") and, for NVIDIA chat completions, may
// back the model off or retire it; a delivered reply marks the model available and clears a
// failure observation that it proves stale.
#pragma once

#include <expected>
#include <string_view>

#include "config/profile_connection.hpp"
#include "main/state/router_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "scheduler/operation.hpp"

namespace pellorin::main {

// Takes over `observation` (the caller's "code", "http_status", "retryable", ...). On NVIDIA
// "chat/completions" a non-negative integer "http_status" goes to the model's health, with
// routing.model_rotation.cooldown_seconds of the current registry as the backoff (90 when unset
// or when the registry cannot be read). Then "provider", "account_id", "connection_profile",
// "model" and "operation" are set, the observation is stamped and a copy replaces the last
// provider failure. Gives the stamped observation, or Cancelled when the token fired while
// waiting for the slot: the health change has been made by then, the slot is left as it was.
std::expected<platform::Json, platform::Cancelled> record_provider_failure(
    platform::Json::object_t observation, RouterState& state,
    const config::ProfileConnection& connection, std::string_view model,
    const scheduler::Operation& operation, const platform::CancelToken& cancel,
    const platform::Clock& clock = platform::system_clock());

// After a reply delivered whole or a stream that completed; `reply_at` is when the upstream reply
// headers arrived. On NVIDIA "chat/completions" the model is marked available as of that moment.
// The last provider failure is cleared when it was stored no later than `reply_at` and its five
// identity members are texts equal to this success's; a failure of another account, model or
// operation, or one that arrived after the reply, stays. A token that fires while waiting for the
// slot leaves it as it was.
void record_provider_success(platform::MonotonicTime reply_at, RouterState& state,
                             const config::ProfileConnection& connection, std::string_view model,
                             const scheduler::Operation& operation,
                             const platform::CancelToken& cancel,
                             const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::main
