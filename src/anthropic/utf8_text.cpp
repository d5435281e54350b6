/*
 * Returns the bytes unchanged as text when platform::utf8_error finds no fault, otherwise returns
 * them with that error.
 */
#include "anthropic/utf8_text.hpp"

#include <utility>

namespace pellorin::anthropic {

std::expected<std::string, FromUtf8Error> string_from_utf8(std::string bytes) {
  if (auto error = platform::utf8_error(bytes)) {
    return std::unexpected(FromUtf8Error{std::move(bytes), *error});
  }
  return bytes;
}

}  // namespace pellorin::anthropic
