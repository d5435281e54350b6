// The request body for an upstream that speaks the Responses protocol natively. The router keeps
// no upstream state: every body says "store": false and carries the whole conversation.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::responses_protocol {

// Converts a chat request; every member it may carry is mapped, copied or dropped by a fixed
// list, and anything else is refused with a message rather than lost.
std::expected<platform::Json, std::string> chat_request_to_native_responses(
    const platform::Json& request);

// One part of an array chat content as a Responses input part: a "text" part becomes
// {"text", "type": text_part_type}; an "image_url" part becomes an "input_image" with the url
// (and "detail" when given) unless images are refused. Fails with "<field> must be a string" or
// "Unsupported chat content type: <type>".
std::expected<platform::Json, std::string> chat_part_to_input_part(const platform::Json& part,
                                                                   std::string_view text_part_type,
                                                                   bool refuse_images);

}  // namespace pellorin::responses_protocol
