// The last guard on a request bound for an OpenRouter connection, which the router uses only as
// a free, text-only provider: OpenRouter's request extensions, non-text output and content other
// than text and images are refused, and provider routing is pinned to zero prices without
// fallbacks so a paid endpoint can never be chosen behind the router's back.
#pragma once

#include <expected>
#include <string>

#include "platform/json.hpp"

namespace pellorin::config {

// Checks the merged chat request and pins its "provider" routing. On failure the request is left
// as it was and the message tells the client what to remove.
std::expected<void, std::string> check_free_openrouter_request(platform::Json& request);

}  // namespace pellorin::config
