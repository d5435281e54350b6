// The checks behind every strict Responses conversion: an object may carry only the members its
// target form can express, and a function call's arguments must be the JSON text of an object.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::responses_protocol {

// "Request must be an object" for a non-object; otherwise "Unsupported Responses mapping field: "
// and the smallest key in byte order that `allowed` does not list.
std::expected<void, std::string> reject_unknown_fields(const platform::Json& value,
                                                       std::span<const std::string_view> allowed);

// The "arguments" text of a function object, which must hold the JSON text of an object. The
// text comes back exactly as given (a view into `function`), never re-serialised, so a client
// sees the provider's spacing and key order.
std::expected<std::string_view, std::string> require_function_arguments(
    const platform::Json& function);

// The parts of a chat tool call that a Responses function-call item carries, as views into the
// call.
struct ChatFunctionCall {
  std::string_view id;
  std::string_view name;
  std::string_view arguments;
};

// Reads a chat tool call, which must be an object of type "function" (else `not_function` is the
// failure) with a string "id" and a function "name". With `complete`, the arguments must pass
// require_function_arguments; without it (a call cut off by the output limit) any text passes
// as it is.
std::expected<ChatFunctionCall, std::string> read_chat_function_call(const platform::Json& call,
                                                                     std::string_view not_function,
                                                                     bool complete);

}  // namespace pellorin::responses_protocol
