// Names for our threads, as shown by ps, top and debuggers.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace pellorin::platform {

// Linux keeps at most 15 bytes of a thread name.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// Names the calling thread, cut to the first 15 bytes ("router-telemetry" becomes
// "router-telemetr"). A name with a NUL byte ends at it.
std::expected<void, std::error_code> set_current_thread_name(std::string_view name);
// The calling thread's name.
std::expected<std::string, std::error_code> current_thread_name();

}  // namespace pellorin::platform
