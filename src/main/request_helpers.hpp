// Small exact rules shared by several request paths: the session-affinity key, the reading of an
// upstream Retry-After and the wait after a rate-limited reply, the gateway model alias that
// Claude clients send, and the strongest reasoning effort a model supports.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_connection.hpp"
#include "handlers/error_reply.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// None when there is no session id; otherwise a SHA-256 hex key over the session id, the model,
// the endpoint label and the candidates' client keys, or 400 "invalid_session_id".
std::expected<std::optional<std::string>, ErrorReply> session_affinity_key(
    std::optional<std::string_view> session_id, std::string_view model_id,
    std::string_view endpoint_label, const std::vector<config::ProfileConnection>& candidates);

// The next byte of a gateway alias from the front of `digits` (which it consumes).
std::expected<std::uint8_t, std::string> next_alias_byte(std::string_view& digits);

// The real model name behind a "claude-nvidia-" alias; other names come back unchanged.
std::expected<std::string, std::string> decode_gateway_model_alias(std::string_view model);

}  // namespace pellorin::main

namespace pellorin::scheduler {

// Longest wait the router will honour from an upstream or the registry. Larger values (a far-future
// date, "1e300") are held to it so the wait stays representable and ends.
inline constexpr double kMaxRetryWaitSeconds = 86'400.0;

// Seconds until the upstream allows another request, or none when the value cannot be read.
std::optional<double> parse_retry_after(std::optional<std::string_view> value,
                                        const platform::Clock& clock);

// The wait after a rate-limited reply: Retry-After, else retry.initial_seconds, else 60.
double rate_limit_wait_seconds(std::optional<double> retry_after, const platform::Json& registry);

}  // namespace pellorin::scheduler

namespace pellorin::config {

// The caller's effort unchanged, else the strongest effort of the ladder the model lists.
std::optional<std::string> strongest_reasoning_effort(std::optional<std::string> chosen,
                                                      const platform::Json& supported);

}  // namespace pellorin::config
