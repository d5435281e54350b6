// Token usage in the router's one client-facing shape, built from each provider's own report.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.hpp"
#include "provider_protocols/protocol_names.hpp"

namespace pellorin::provider_protocols {

// Turns an Anthropic "usage" or a Gemini "usageMetadata" value into a chat usage object with
// "prompt_tokens", "completion_tokens" and "total_tokens" always present (null when unknown) and
// the details objects only when they have a member. A value that is not an object gives null;
// other protocols are treated as not reporting usage and give null too.
platform::Json normalize_provider_usage(ProviderProtocol protocol, const platform::Json& usage);

}  // namespace pellorin::provider_protocols
