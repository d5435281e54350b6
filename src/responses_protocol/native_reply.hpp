// A whole reply of an upstream that speaks the Responses protocol natively, as a chat completion.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::responses_protocol {

// The chat completion of `reply` reported under `model`; {"error": ...} when the reply carries an
// upstream error; an error text when the reply has no chat form (encrypted reasoning,
// annotations, unknown items or parts, an unfinished status).
std::expected<platform::Json, std::string> native_response_to_chat_completion(
    const platform::Json& reply, std::string_view model);

}  // namespace pellorin::responses_protocol
