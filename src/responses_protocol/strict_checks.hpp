// The member and arguments checks shared by this directory's conversions. Internal to the
// native Responses request and reply code.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::responses_protocol::detail {

// "Request must be an object" for a non-object; otherwise "Unsupported Responses mapping field: "
// and the smallest key in byte order that is not allowed.
std::expected<void, std::string> reject_unknown_members(const platform::Json& value,
                                                        std::span<const std::string_view> allowed);

// The "arguments" text of a function object, which must hold the JSON text of an object; the
// text is returned as given, not re-serialised.
std::expected<std::string, std::string> function_arguments_text(const platform::Json& function);

}  // namespace pellorin::responses_protocol::detail
