// The request body for an upstream that speaks the Responses protocol natively. The router keeps
// no upstream state: every body says "store": false and carries the whole conversation.
#pragma once

#include <expected>
#include <string>

#include "platform/json.hpp"

namespace pellorin::responses_protocol {

// Converts a chat request; every member it may carry is mapped, copied or dropped by a fixed
// list, and anything else is refused with a message rather than lost.
std::expected<platform::Json, std::string> chat_request_to_native_responses(
    const platform::Json& request);

}  // namespace pellorin::responses_protocol
