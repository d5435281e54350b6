// The process environment and identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellorin::platform {

// The value of an environment variable; unset, or set to something that is not valid UTF-8,
// counts as absent.
std::optional<std::string> env_var(std::string_view name);

// The current process id.
unsigned long process_id();

}  // namespace pellorin::platform
