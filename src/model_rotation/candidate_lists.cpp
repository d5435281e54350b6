/*
 * Linear membership tests by byte equality, one over views and one over owned strings; an empty
 * list holds nothing.
 */
#include "model_rotation/candidate_lists.hpp"

#include <algorithm>

namespace pellorin::model_rotation {

bool str_list_contains(std::span<const std::string_view> list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

bool string_list_contains(std::span<const std::string> list, std::string_view text) {
  return std::ranges::any_of(list, [&](const std::string& entry) { return entry == text; });
}

}  // namespace pellorin::model_rotation
