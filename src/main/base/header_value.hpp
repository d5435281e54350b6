// Turning a text the router holds (a model id, a profile name, an account id) into the value of
// a reply header it sends.
#pragma once

#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::main {

// The same bytes as a header value, or none when a byte is a control byte other than tab, or
// DEL. Bytes of 0x80 and above pass: registry names may be UTF-8.
std::optional<std::string_view> header_value_from_text(std::string_view text);

// A JSON string holding the text, or null when there is none.
platform::Json json_text_or_null(std::optional<std::string_view> text);

}  // namespace pellorin::main
