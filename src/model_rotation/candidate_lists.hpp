// Membership tests over the model lists that rotation works with.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pellorin::model_rotation {

// Whether the list holds exactly `text` (byte equality).
bool str_list_contains(std::span<const std::string_view> list, std::string_view text);
bool string_list_contains(std::span<const std::string> list, std::string_view text);

}  // namespace pellorin::model_rotation
