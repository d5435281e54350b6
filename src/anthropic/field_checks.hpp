// The allow-list check behind the Messages adapter's strictness, and the check of the provider
// replay metadata that travels sealed in thinking signatures. Every object the adapter reads is
// tested against the keys it understands, so nothing it would drop is dropped silently.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::anthropic {

// Fails "{label} must be an object" for a value that is not an object, and "Unsupported Anthropic
// {label} field: {key}" naming the smallest key in byte order that `allowed` does not list
// (exact, case-sensitive). Values are never examined.
std::expected<void, std::string> reject_unknown_fields(const platform::Json& value,
                                                       std::span<const std::string_view> allowed,
                                                       std::string_view label);

// A member that is present and not null: the adapter reads absent and null alike.
inline bool has_value(const platform::Json* member) {
  return member != nullptr && !member->is_null();
}

// One of the provider protocols whose native pieces may travel in a replay envelope:
// "chat_completions", "anthropic" and "gemini" (exact, case-sensitive).
bool is_replay_protocol(std::string_view protocol);

// A provider content {"protocol", "parts"}: the protocol one of "chat_completions", "anthropic"
// and "gemini", the parts an array (not examined).
std::expected<void, std::string> read_replay_metadata(const platform::Json& value);

}  // namespace pellorin::anthropic
