// The "view" query value of the model list.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pellorin::main {

enum class ModelsView : std::uint8_t { kAll, kChat, kUtility, kAliases };

// Exactly "all", "chat", "utility" or "aliases"; anything else is the reader's unknown-variant
// message, which the route reports as a malformed query.
std::expected<ModelsView, std::string> parse_models_view(std::string_view text);

}  // namespace pellorin::main
