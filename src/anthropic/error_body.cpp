/*
 * Turns a router reply's error body into the error object Messages clients read. error_message
 * picks the text and error_type maps the HTTP status. build_error_body puts them together and
 * copies the router's code and error_details. On 400 or 422 it rewrites a recognised context
 * overflow with its two counts. stream_error_event wraps a bare message as a router body for a
 * 502, so a stream that breaks mid-way ends with the same object a failed whole reply would carry.
 */
#include "anthropic/error_body.hpp"

#include <utility>

#include "anthropic/content_blocks.hpp"
#include "failure/context_overflow.hpp"
#include "failure/error_reply.hpp"
#include "responses_protocol/event_frame.hpp"

namespace pellorin::anthropic {
namespace {

using platform::find_member;
using platform::Json;
using platform::member_or_null;

// Statuses not listed fall to "api_error", including 500, 502 and 503. Only 529 maps to
// overloaded_error.
std::string_view error_type(std::uint16_t status) {
  switch (status) {
    case 400:
    case 422:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return "api_error";
  }
}

std::string error_message(const Json& body) {
  // Lookups run in order: the nested error message, then a top-level message, then a string body.
  // When one yields nothing, the next is tried.
  if (auto message = platform::string_member(member_or_null(body, "error"), "message")) {
    return std::string(*message);
  }
  if (auto message = platform::string_member(body, "message")) return std::string(*message);
  if (body.is_string()) return body.get<std::string>();
  // The body is the provider's redacted text at most as large as the redaction bound; written
  // compact and then escaped as a message, it would be twice that.
  std::string text = platform::to_compact(body);
  main::bound_escaped_message(text);
  return text;
}

}  // namespace

Json build_error_body(std::uint16_t status, const Json& router_body) {
  std::string message = error_message(router_body);
  Json error = json_object(std::pair("type", error_type(status)));
  // The code is copied as whatever JSON value it is, and only from the nested error object.
  if (const Json* code = find_member(member_or_null(router_body, "error"), "code")) {
    error["code"] = *code;
  }
  // Only 400 and 422 are searched for overflow wording. For example, 9000 requested against 8192
  // available becomes "prompt is too long: 9000 tokens > 8192 maximum", and the original text is
  // kept as upstream_message.
  const auto overflow =
      (status == 400 || status == 422) ? main::parse_context_overflow(message) : std::nullopt;
  if (overflow) {
    error["message"] = "prompt is too long: " + std::to_string(overflow->requested_tokens) +
                       " tokens > " + std::to_string(overflow->available_tokens) + " maximum";
    error["upstream_message"] = std::move(message);
    error["input_tokens"] = overflow->requested_tokens;
    error["max_context_tokens"] = overflow->available_tokens;
  } else {
    error["message"] = std::move(message);
  }

  Json result = json_object(std::pair("error", std::move(error)), std::pair("type", "error"));
  // error_details sits at the top level beside error, copied unchanged.
  if (const Json* details = find_member(router_body, "error_details")) {
    result["error_details"] = *details;
  }
  return result;
}

std::string stream_error_event(std::string_view message) {
  // The message is shaped as a router body so the same builder applies. A 502 maps to api_error,
  // and the details mark the completion unknown.
  const Json router_body = json_object(
      std::pair("error", json_object(std::pair("message", message))),
      std::pair("error_details", main::no_retry_details(main::CompletionState::kUnknown)));
  constexpr std::uint16_t kBadGateway = 502;
  return responses_protocol::sse_event_frame("error", build_error_body(kBadGateway, router_body));
}

}  // namespace pellorin::anthropic
