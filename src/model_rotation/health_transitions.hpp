// The two ways real traffic changes a model's health. The router never probes a provider: a
// failure status backs the model off or retires it, and an accepted request or a complete
// response marks it responding or available. Every change is written to model-recovery.json
// before the state lock is released.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "model_rotation/recovery_state.hpp"
#include "platform/clock.hpp"

namespace pellorin::model_rotation {

// Whether a failure with `http_status` speaks about the model itself: 404, 410, 500, 502, 503
// and 504. Rate limits, authentication and request faults say nothing about whether the model
// can serve.
bool changes_model_health(std::uint16_t http_status);

// After a failure with `http_status`: 410 retires the model; 404, 500, 502, 503 and 504 back it
// off until now + `cooldown_seconds` (saturating at the largest 64-bit value). Any other status
// returns at once without taking the state lock, and a retired model is left exactly as it is.
// The result is the persistence outcome; memory keeps the change either way.
std::expected<void, std::string> mark_model_failure(
    ModelRecoveryStore& store, std::string_view model, std::uint64_t cooldown_seconds,
    std::uint16_t http_status, const platform::Clock& clock = platform::system_clock());

// After traffic that proves the model healthy: available for a complete response, responding for
// an accepted request. `since_ms` is when that traffic happened (Unix milliseconds); a mark never
// undoes an entry written at or after it, except that a complete response always refreshes an
// entry that is already responding or available.
std::expected<void, std::string> mark_model_healthy(
    ModelRecoveryStore& store, std::string_view model, std::uint64_t since_ms, bool complete,
    const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::model_rotation
