// Small readers over registry values, shared by the configuration sources.
//
// The registry distinguishes how a number was written: an unsigned integer is an integer literal
// without sign or fraction, so 5.0 and -1 are not unsigned even where their value would fit.
// nlohmann keeps the three number kinds apart exactly as the text wrote them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::config::detail {

using platform::Json;

// The member `key` of `value`, or nullptr when `value` is not an object or lacks the key.
inline const Json* member(const Json& value, std::string_view key) {
  return platform::find_member(value, key);
}

// The value as an unsigned integer, when it was written as one.
inline std::optional<std::uint64_t> as_unsigned(const Json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

using platform::is_string_equal_to;

// The string member's text, or nullopt when absent or not a string.
inline std::optional<std::string_view> string_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const Json::string_t&>());
}

}  // namespace pellorin::config::detail
