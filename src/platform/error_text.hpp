// The error side of a std::expected<T, std::string>, made from any text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace pellorin::platform {

template <class Text>
std::unexpected<std::string> fail(Text&& text) {
  return std::unexpected(std::string(std::forward<Text>(text)));
}

}  // namespace pellorin::platform
