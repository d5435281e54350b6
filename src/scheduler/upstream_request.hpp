// Turning one client request into the HTTP request a provider receives: the body once per
// dispatch, then per attempt the URL by provider kind and protocol, the binding check of a
// stored credential, the headers and the authentication, and the router's stamp on the reply.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "scheduler/operation.hpp"
#include "telemetry/in_flight_request.hpp"

namespace pellorin::scheduler {

inline constexpr std::string_view kNvcfStatusPath = "/v2/nvcf/pexec/status/";
inline constexpr std::string_view kUnsafeGeminiModelMessage =
    "Model name cannot be used in a provider path";

// The body every attempt of a dispatch sends, as compact JSON; none for a GET.
// Made once per dispatch and shared by its attempts; none for a request without a body.
using UpstreamBodyText = std::shared_ptr<const std::string>;

// Once per dispatch, before admission: a chat request adapted to the first candidate's dialect
// and output-budget field and converted to its protocol, any other operation's body as it is.
// A refusal is 400 "unsupported_protocol_input" with the adapter's message; a Gemini model name
// that would leave its path segment is 400 "invalid_request".
std::expected<UpstreamBodyText, main::ErrorReply> prepare_upstream_body(
    OperationKind operation, const platform::Json* body,
    const config::ProfileConnection& first_candidate);

// The attempt's URL: the base of the connection's provider kind (the router's upstream URL for
// NVIDIA) followed by the operation's path for its protocol (its label, but for chat). Refuses only
// a Gemini model name that would change the path or query it is placed in.
std::expected<std::string, main::ErrorReply> upstream_request_url(
    const config::ProfileConnection& connection, std::string_view router_upstream_url,
    const Operation& operation, const platform::Json* body);

// The request of one attempt. 503 "credential_binding_mismatch" when the profile's stored
// credential may not go to `url`; nothing is sent then.
std::expected<platform::UpstreamRequest, main::ErrorReply> build_upstream_request(
    const config::ProfileConnection& connection, const config::RegistryView& registry,
    std::string url, OperationKind operation, const UpstreamBodyText& body,
    const platform::Headers* client_headers);

// Puts the correlation id and the attempt id on a reply (replacing the provider's own), and
// records the header time since `attempt_start` on the open record and in the hold's counters.
// Returns the header time in whole milliseconds.
std::uint64_t stamp_reply_headers(platform::UpstreamResponse& reply,
                                  std::string_view correlation_id, std::string_view attempt_id,
                                  telemetry::InFlightRequest& hold,
                                  platform::MonotonicTime attempt_start,
                                  const platform::Clock& clock);

}  // namespace pellorin::scheduler
