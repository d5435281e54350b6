// Small builders the contract cases share for their Messages samples.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"

namespace pellorin::anthropic_contract {

// The two forms of the Messages conversion, as its require_max_tokens flag.
inline constexpr bool kGeneration = true;
inline constexpr bool kCounting = false;

// {"content": content, "role": role}.
inline platform::Json text_message(std::string_view role, platform::Json content) {
  return {{"content", std::move(content)}, {"role", role}};
}

// A message whose content is the one block `block`.
inline platform::Json block_message(std::string_view role, platform::Json block) {
  return text_message(role, platform::Json::array({std::move(block)}));
}

// The string member `key` of `value`, when there is one; reads never throw.
inline const std::string* string_at(const platform::Json& value, std::string_view key) {
  const platform::Json* member = platform::find_member(value, key);
  return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>()
                                                  : nullptr;
}

// Whether `text` holds `part` as a run of its bytes.
inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// How many times `part` (not empty) occurs in `text`, occurrences not overlapping.
inline std::size_t count_occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

}  // namespace pellorin::anthropic_contract
