/*
 * Implements the outcome helpers that every contract case returns through, and the CR LF-framed
 * upstream stream body the stream samples feed the adapter.
 */
#include "anthropic_contract/outcomes.hpp"

#include <utility>

namespace pellorin::anthropic_contract {

// The text is copied, so the outcome does not depend on the caller's buffer.
CaseOutcome require(bool condition, std::string_view failure_text) {
  if (condition) return std::nullopt;
  return std::string(failure_text);
}

CaseOutcome expect_rejection(ConversionResult result, std::string_view fragment) {
  if (result) {
    return "Invalid input was accepted; expected rejection containing " + std::string(fragment);
  }
  // A plain byte search decides the match, so case and spacing must match too.
  if (result.error().find(fragment) != std::string::npos) return std::nullopt;
  return "Expected explicit rejection containing " + std::string(fragment) + "; received " +
         result.error();
}

// The result is taken by value, so the error text is moved out rather than copied.
std::string unwrap_err_value(ConversionResult result) {
  if (result) return {};
  return std::move(result.error());
}

std::string sse_events_with_done(const platform::Json::array_t& events) {
  // Events end with CR LF CR LF, unlike sse_body_from_events, which uses LF. Between them, the
  // samples cover both line endings.
  constexpr std::string_view kEventEnd = "\r\n\r\n";
  std::string body;
  for (const platform::Json& event : events) {
    body += "data: ";
    body += platform::to_compact(event);
    body += kEventEnd;
  }
  // "[DONE]" gets the same ending as every event, so it forms a complete final event.
  body += "data: [DONE]";
  body += kEventEnd;
  return body;
}

}  // namespace pellorin::anthropic_contract
