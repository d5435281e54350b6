// Lookups the completion attempt makes in replies and in the registry: items by id, harness
// aliases and a reply's "data" list.
#pragma once

#include <string_view>

#include "platform/json.hpp"

namespace pellorin::main {

// Some element is an object whose "id" is the string `id`.
bool array_has_id(const platform::Json::array_t& items, std::string_view id);
// The first such element, or nullptr.
const platform::Json* find_by_id(const platform::Json::array_t& items, std::string_view id);

// Some model entry of the registry's "models" object has "harness"."alias" equal to `alias`.
bool models_have_harness_alias(const platform::Json::object_t& models, std::string_view alias);

// The "data" member of an object when it is an array, else nullptr.
const platform::Json* json_data_field(const platform::Json& value);

}  // namespace pellorin::main
