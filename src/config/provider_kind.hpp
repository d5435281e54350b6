// The provider kind of a connection profile, read from its "provider" value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::config {

// Stored as one byte in a profile connection; the order is fixed.
enum class ProviderKind : std::uint8_t {
  kNvidia = 0,
  kOpenRouter = 1,
  kCompatible = 2,
};

// A profile that is not an object, or has no "provider", is Nvidia; otherwise "provider" must be
// exactly "nvidia", "openrouter" or "compatible", else "Unsupported connection provider".
std::expected<ProviderKind, std::string> parse_provider_kind(const platform::Json& profile);

// "nvidia", "openrouter" or "compatible": the name credential bindings are made for.
std::string_view provider_kind_name(ProviderKind kind);

// True when the profile's kind is not Nvidia, or its "provider" value is invalid.
bool is_non_nvidia_profile(const platform::Json& profile);

}  // namespace pellorin::config
