// Folding every system instruction of a chat request into one leading system message, for
// upstreams whose chat template accepts a single system slot at the head.
#pragma once

#include <expected>
#include <string>

#include "platform/json.hpp"

namespace pellorin::anthropic {

// Replaces every "system" message with one {"content": texts joined by a blank line, "role":
// "system"} at position 0; other messages keep their order. System content must be text or
// text blocks. On failure the request is left as it was.
std::expected<void, std::string> merge_system_messages(platform::Json& request);

// The refusal merge_system_messages would give for this system message, if any; lets a caller
// check a request whole before changing it.
std::expected<void, std::string> check_system_message(const platform::Json& message);

}  // namespace pellorin::anthropic
