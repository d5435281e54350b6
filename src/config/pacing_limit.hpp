// The local pacing limit of a connection profile, in requests per minute.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/provider_kind.hpp"
#include "platform/json.hpp"

namespace pellorin::config {

// Profiles that draw on one upstream quota (same kind and account, and for Compatible the same
// "base_url") share the smallest limit any of them declares, so together they cannot exceed
// what one of them is granted; each OpenRouter profile keeps its own (default 20). 0 means no
// local pacing, the default of a Compatible profile on a local server. Cannot fail.
std::uint64_t effective_requests_per_minute(const platform::Json& registry,
                                            std::string_view profile_name, ProviderKind kind);

}  // namespace pellorin::config
