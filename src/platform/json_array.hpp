// A JSON array made from JSON values held elsewhere, such as the values of an ordered map.
#pragma once

#include <concepts>
#include <ranges>

#include "platform/json.hpp"

namespace pellorin::main {

// An array holding copies of `values`, in their order. Does not fail.
template <std::ranges::input_range Values>
requires std::convertible_to < std::ranges::range_reference_t<Values>,
const platform::Json& > platform::Json json_array_from_values(Values&& values) {
  platform::Json array = platform::Json::array();
  auto& elements = array.get_ref<platform::Json::array_t&>();
  if constexpr (std::ranges::sized_range<Values>) elements.reserve(std::ranges::size(values));
  for (const platform::Json& value : values) elements.push_back(value);
  return array;
}

}  // namespace pellorin::main
