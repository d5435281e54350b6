// Failures in the form Messages clients expect, {"type": "error", "error": {"type", "message"}},
// with the router's own details and code kept beside it. A context-window overflow in the one
// wording some upstream servers use is rewritten into the Anthropic wording with the exact
// counts, which is what lets a Messages client recover by compacting its history.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::anthropic {

// The Anthropic error object for a router error body (any JSON value) sent with `status`. The
// error type follows the status; the message is the body's error message, else its top-level
// message, else the body's text, else the body as compact JSON, cut so that, written as the
// message, it stays within the redaction bound. Never fails.
platform::Json build_error_body(std::uint16_t status, const platform::Json& router_body);

// The "error" event that ends a Messages stream which failed after it began: the error object
// of a 502 whose completion state is unknown, as one event frame. Never fails.
std::string stream_error_event(std::string_view message);

}  // namespace pellorin::anthropic
