// Pieces of a chat message in the shapes of the native protocols: content blocks and images,
// tool-call arguments, and the small lookups the message conversion shares.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "provider_protocols/protocol_names.hpp"

namespace pellorin::provider_protocols {

// Content (null, text, or an array of text and image parts) as Anthropic content blocks or
// Gemini parts. `protocol` is kAnthropic or kGemini. Images must be base64 data URLs; Anthropic
// also takes http and https URLs, which the upstream fetches itself.
std::expected<platform::Json, std::string> content_to_provider_parts(const platform::Json& content,
                                                                     ProviderProtocol protocol);

// The JSON object held as text in a tool call function's "arguments".
std::expected<platform::Json, std::string> tool_arguments_object(const platform::Json& function);

// True when some part is an object with a "functionCall" object whose "id" is the text `id`.
bool has_function_call_id(const platform::Json& parts, std::string_view id);

// {"result": text}
platform::Json result_object(std::string_view text);

// True when `value` is an object whose "role" is the text `role`.
bool has_role(std::string_view role, const platform::Json& value);

}  // namespace pellorin::provider_protocols
