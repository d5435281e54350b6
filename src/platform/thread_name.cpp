#include "platform/thread_name.hpp"

#include <pthread.h>

#include <array>

namespace pellorin::platform {

std::expected<void, std::error_code> set_current_thread_name(std::string_view name) {
  // The kernel limit includes the terminating NUL, and pthread_setname_np refuses a longer
  // name outright rather than cutting it, so we cut it ourselves.
  const std::string cut(name.substr(0, kMaxThreadNameBytes));
  if (int rc = pthread_setname_np(pthread_self(), cut.c_str()); rc != 0) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  return {};
}

std::expected<std::string, std::error_code> current_thread_name() {
  std::array<char, kMaxThreadNameBytes + 1> buffer{};
  if (int rc = pthread_getname_np(pthread_self(), buffer.data(), buffer.size()); rc != 0) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  return std::string(buffer.data());
}

}  // namespace pellorin::platform
