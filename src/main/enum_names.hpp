// The JSON names of the frame's small enumerations.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/routing_settings.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// The "view" query value of the model list.
enum class ModelsView : std::uint8_t { kAll, kChat, kUtility, kAliases };

// "paced", "responsive", "adaptive" or "unlimited", as a JSON string value.
platform::Json admission_mode_json(AdmissionMode mode);

// Exactly "all", "chat", "utility" or "aliases"; anything else is the reader's unknown-variant
// message, which the route reports as a malformed query.
std::expected<ModelsView, std::string> parse_models_view(std::string_view text);

}  // namespace pellorin::main
