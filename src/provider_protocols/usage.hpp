// Token usage in the router's one client-facing shape, built from each provider's own report.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.hpp"
#include "provider_protocols/protocol_names.hpp"

namespace pellorin::provider_protocols {

// A token count as reported: a JSON integer from 0 to the largest unsigned 64-bit value.
// Absent, null, negative, fractional (1.0 included), text and other kinds are not reported.
std::optional<std::uint64_t> reported_count(const platform::Json& object, std::string_view key);

// Sum that stops at the largest unsigned 64-bit value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Turns an Anthropic "usage" or a Gemini "usageMetadata" value into a chat usage object with
// "prompt_tokens", "completion_tokens" and "total_tokens" always present (null when unknown) and
// the details objects only when they have a member. A value that is not an object gives null;
// other protocols are treated as not reporting usage and give null too.
platform::Json normalize_provider_usage(ProviderProtocol protocol, const platform::Json& usage);

}  // namespace pellorin::provider_protocols
