#include "main/handlers/audio_route.hpp"

#include <algorithm>

#include "platform/process.hpp"

namespace pellorin::main {

bool proxy_env_configured(std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [](std::string_view name) {
    const auto value = platform::env_var(name);
    return value.has_value() && !value->empty();
  });
}

}  // namespace pellorin::main
