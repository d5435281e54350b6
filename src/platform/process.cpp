#include "platform/process.hpp"

#include <unistd.h>

#include <cstdlib>

#include "platform/text.hpp"

namespace pellorin::platform {

std::optional<std::string> env_var(std::string_view name) {
  // getenv matches up to the first "=" of an entry, so such a name could pick out the tail of a
  // different variable; no variable can have one.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace pellorin::platform
