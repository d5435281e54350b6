// The internal chat request: an OpenAI-style chat-completions body held as a JSON value tree,
// the field access shared by every converter and client adapter, and the request-level checks
// that run before a request is converted for an Anthropic or Gemini upstream.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::provider_protocols {

// The only members a request bound for a native upstream may carry.
inline constexpr std::array<std::string_view, 15> kChatRequestFields = {"model",
                                                                        "messages",
                                                                        "stream",
                                                                        "stream_options",
                                                                        "max_tokens",
                                                                        "max_completion_tokens",
                                                                        "temperature",
                                                                        "top_p",
                                                                        "top_k",
                                                                        "stop",
                                                                        "tools",
                                                                        "tool_choice",
                                                                        "parallel_tool_calls",
                                                                        "response_format",
                                                                        "reasoning_effort"};
inline constexpr std::array<std::string_view, 1> kStreamOptionsFields = {"include_usage"};

// The output-token limit of a request: absent, or an integer from 1 to the largest unsigned
// 64-bit value, exactly as the request gave it.
using OutputBudget = std::optional<std::uint64_t>;

// The field readers of every converter and client adapter. They sit in platform/json.hpp
// because the Responses conversions, which this module calls, read fields the same way.
using platform::require_array_field;
using platform::require_string_field;

// Succeeds when `value` is an object whose every key is listed (exact, case-sensitive). Fails with
// "<context> must be an object" for any other value, or with "Unsupported <context> field: <key>"
// naming the smallest unlisted key in byte order.
std::expected<void, std::string> reject_unlisted_fields(const platform::Json& value,
                                                        std::span<const std::string_view> allowed,
                                                        std::string_view context);

// The request-level checks for the native protocols, first failure wins: the allowed members,
// the model, the stream options' members, and one positive output-token limit at most.
std::expected<OutputBudget, std::string> check_native_request(const platform::Json& request);

// Whole seconds since 1970-01-01 UTC; 0 at or before the epoch, never negative.
std::uint64_t unix_time_seconds(const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::provider_protocols
