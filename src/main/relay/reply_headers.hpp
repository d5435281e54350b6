// The router's diagnostic reply headers: which profile and account served a request, which
// attempt it was, how long it waited, what shaping did, and which model answered. The
// upstream's own headers stop here, except the few that clients need.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "platform/clock.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// The headers copied from the attempt's header map, in reply order. Everything else the upstream
// sent stays behind.
inline constexpr std::array<std::string_view, 18> kCopiedReplyHeaders = {
    "content-type",
    "cache-control",
    "retry-after",
    "nvcf-reqid",
    "x-router-account-profile",
    "x-router-account-id",
    "x-router-correlation-id",
    "x-router-attempt-id",
    "x-router-reasoning-requested",
    "x-router-reasoning-effective",
    "x-router-reasoning-policy",
    "x-router-image-history-original",
    "x-router-image-history-retained",
    "x-router-image-history-omitted",
    "x-router-image-history-limit",
    "x-router-image-limit-source",
    "x-router-image-limit-observed",
    "x-router-image-limit-observation",
};

// Copies the first value of each allow-listed header from `attempt_headers` into the reply (a
// value the reply already had is replaced in place), then sets x-router-request-id,
// x-router-queue-ms, x-router-upstream-header-ms and x-router-model. A model id that is not a
// valid header value (a control byte other than tab, or DEL) discards the reply for a 400
// "Invalid model identifier".
std::expected<platform::HttpReply, ErrorReply> set_router_response_headers(
    platform::HttpReply reply, const platform::Headers& attempt_headers,
    std::uint64_t request_number, std::uint64_t queue_ms, std::uint64_t upstream_header_ms,
    std::string_view model_id);

}  // namespace pellorin::main
