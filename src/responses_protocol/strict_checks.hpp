// The two checks behind every strict Responses conversion: an object may carry only the members
// its target form can express, and a function call's arguments must be the JSON text of an object.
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

}  // namespace pellorin::responses_protocol
