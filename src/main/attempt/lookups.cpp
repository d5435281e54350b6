/*
 * Searches JSON the completion attempt reads: array elements whose "id" string matches, registry
 * models whose "harness" object carries a given "alias", and a value's "data" member when it is an
 * array. Lookups return pointers into the given value, valid only while that value lives.
 */
#include "main/attempt/lookups.hpp"

#include <algorithm>

namespace pellorin::main {

using platform::Json;

namespace {

bool has_id(const Json& item, std::string_view id) {
  return platform::is_string_equal_to(platform::find_member(item, "id"), id);
}

}  // namespace

bool array_has_id(const Json::array_t& items, std::string_view id) {
  return find_by_id(items, id) != nullptr;
}

const Json* find_by_id(const Json::array_t& items, std::string_view id) {
  // The scan is linear, and with duplicate ids the first matching element is the one returned.
  const auto found =
      std::ranges::find_if(items, [&](const Json& item) { return has_id(item, id); });
  return found == items.end() ? nullptr : &*found;
}

bool models_have_harness_alias(const Json::object_t& models, std::string_view alias) {
  return std::ranges::any_of(models, [&](const auto& entry) {
    const Json* harness = platform::find_member(entry.second, "harness");
    return harness != nullptr && harness->is_object() &&
           platform::is_string_equal_to(platform::find_member(*harness, "alias"), alias);
  });
}

const Json* json_data_field(const Json& value) {
  const Json* data = platform::find_member(value, "data");
  return data != nullptr && data->is_array() ? data : nullptr;
}

}  // namespace pellorin::main
