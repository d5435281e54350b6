/*
 * Sets the router's reply headers as the relay's setter does, and derives a hashed key naming the
 * scope an image limit applies to. It also timestamps a last-provider-error record, storing the
 * stamped copy in its slot and returning it.
 */
#include "main/reply_headers.hpp"

#include <algorithm>
#include <utility>

#include "config/provider_kind.hpp"
#include "platform/crypto.hpp"
#include "platform/http_date.hpp"

namespace pellorin::main {

using platform::is_header_value;

std::expected<platform::HttpReply, ErrorReply> set_router_response_headers(
    platform::HttpReply reply, const platform::Headers& attempt_headers,
    std::uint64_t request_number, std::uint64_t queue_ms, std::uint64_t upstream_header_ms,
    std::string_view model_id) {
  for (std::string_view name : kCopiedReplyHeaders) {
    if (auto value = attempt_headers.get(name)) {
      reply.headers.insert(std::string(name), std::string(*value));
    }
  }
  reply.headers.insert("x-router-request-id", std::to_string(request_number));
  reply.headers.insert("x-router-queue-ms", std::to_string(queue_ms));
  reply.headers.insert("x-router-upstream-header-ms", std::to_string(upstream_header_ms));
  if (!is_header_value(model_id)) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kInvalidRequest, "Invalid model identifier"));
  }
  reply.headers.insert("x-router-model", std::string(model_id));
  return reply;
}

std::string image_limit_scope_key(std::string_view nvidia_base_url,
                                  const config::ProfileConnection& connection,
                                  std::string_view model_id) {
  // Connections of kind kNvidia are scoped by the caller's base URL instead of their own, so two
  // such connections that agree on the other parts get one key.
  const std::string_view base_url = connection.provider_kind == config::ProviderKind::kNvidia
                                        ? nvidia_base_url
                                        : std::string_view(connection.base_url);
  const std::string_view parts[] = {config::provider_kind_name(connection.provider_kind),
                                    base_url,
                                    provider_protocols::protocol_name(connection.protocol),
                                    connection.profile_name,
                                    connection.account_id,
                                    model_id};
  // Each part is written as a quoted JSON string inside an array, so a comma inside a part cannot
  // merge parts: parts "a,b" and "c" give ["a,b","c"], which differs from "a" and "b,c".
  std::string text = "[";
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) text += ',';
    platform::append_json_string(text, parts[i]);
  }
  text += ']';
  return platform::sha256_hex(text);
}

platform::Json stamp_recorded_at(platform::Json::object_t record, LastProviderError& slot,
                                 const platform::Clock& clock) {
  const platform::SystemTime now = clock.system_now();
  // Milliseconds since the epoch; a clock set before the epoch is clamped to 0 instead of wrapping
  // in the unsigned cast.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  platform::Json stamped(std::move(record));
  stamped["recorded_at"] = platform::format_http_date(now);
  stamped["recorded_at_unix_ms"] =
      static_cast<std::uint64_t>(std::max<std::int64_t>(since_epoch, 0));
  // The slot keeps the stamped copy along with a monotonic instant, which wall-clock changes do
  // not move.
  slot.record = stamped;
  slot.recorded_at = clock.monotonic_now();
  return stamped;
}

}  // namespace pellorin::main
