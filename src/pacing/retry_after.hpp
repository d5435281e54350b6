// The wait an upstream asks for after a rate-limited reply: its Retry-After header read as
// seconds or as an HTTP date, else the registry's retry setting.
#pragma once

#include <optional>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::scheduler {

// Longest wait the router will honour from an upstream or the registry. Larger values (a far-future
// date, "1e300") are held to it so the wait stays representable and ends.
inline constexpr double kMaxRetryWaitSeconds = 86'400.0;

// Seconds until the upstream allows another request, or none when the value cannot be read.
std::optional<double> parse_retry_after(std::optional<std::string_view> value,
                                        const platform::Clock& clock);

// The wait after a rate-limited reply: Retry-After (held to the longest wait honoured), else the
// registry's initial retry wait.
double rate_limit_wait_seconds(std::optional<double> retry_after, double initial_retry_seconds);

}  // namespace pellorin::scheduler
