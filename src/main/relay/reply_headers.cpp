/*
 * Copies the allow-listed attempt headers into the reply, then sets the request number, the queue
 * and upstream-header timings and the model id. A model id that is not a valid header value
 * replaces the reply with a 400 error.
 */
#include "main/relay/reply_headers.hpp"

#include <utility>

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
  // The model id is checked last, so the numeric headers are already on the reply when an invalid
  // id throws that reply away for the error.
  if (!is_header_value(model_id)) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kInvalidRequest, "Invalid model identifier"));
  }
  reply.headers.insert("x-router-model", std::string(model_id));
  return reply;
}

}  // namespace pellorin::main
