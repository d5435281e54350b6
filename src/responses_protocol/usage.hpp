// Token usage between the chat and Responses forms. Neither direction fails: each gives an
// object or null.
#pragma once

#include "platform/json.hpp"

namespace pellorin::responses_protocol {

// Chat usage as Responses usage, for a client's response object. Counts must be integers from 0
// to 2^63 - 1 as written; a prompt, completion or total that is not makes the whole usage null,
// rather than hand the client a number it would misread. A missing or null total is the sum of
// the other two (null when that overflows). The details objects are copied whole when their
// cached or reasoning count is valid, and left out otherwise.
platform::Json chat_usage_to_response(const platform::Json& usage);

// Responses usage as chat usage, for a native Responses reply: members renamed and copied as
// they come, each count null when missing; null only for a null usage.
platform::Json response_usage_to_chat(const platform::Json& usage);

}  // namespace pellorin::responses_protocol
