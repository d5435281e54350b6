// Reading a JSON document while keeping one member's value as it was written. A number read back
// from the tree comes out in the writer's form ("1e2" as 100.0, a long integer rounded), which a
// peer that matches on the value it sent may not recognise.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::platform {

// The text of one member of the root object, as it stood in the input.
struct MemberText {
  std::string_view key;
  // After a successful parse: the text of the value of the root object's last member named
  // `key` (compared unescaped) when that value is a string or a number, a view into the input;
  // else nothing.
  std::optional<std::string_view> text;
};

// parse_json, filling `member` on the way.
std::expected<Json, JsonError> parse_json(std::string_view text, MemberText& member,
                                          ParseOptions options = {});

}  // namespace pellorin::platform
