// Reading a JSON document while keeping members' values as they were written. A number read back
// from the tree comes out in the writer's form ("1e2" as 100.0, a long integer rounded), which a
// peer that matches on the value it sent may not recognise.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::platform {

// The text of one member, as it stood in the input.
struct MemberText {
  // The keys from the root object down to the member, each compared unescaped: {"id"} for a
  // member of the root, {"params", "_meta", "progressToken"} for one nested in objects.
  std::span<const std::string_view> path;
  // After a successful parse: the text of the value of the member the tree holds at `path`
  // (the last of repeated keys at each step) when that value is a string or a number, a view
  // into the input; else nothing.
  std::optional<std::string_view> text;
  // Whether a number at `path` may lie past a double's range ("1e400"), for a caller that reads
  // only its text: it then parses, as infinity with its sign in the tree, where anywhere else it
  // fails the parse.
  bool number_of_any_size = false;
};

// parse_json, filling each of `members` (at most 32) on the way.
std::expected<Json, JsonError> parse_json(std::string_view text, std::span<MemberText> members,
                                          ParseOptions options = {});
inline std::expected<Json, JsonError> parse_json(std::string_view text, MemberText& member,
                                                 ParseOptions options = {}) {
  return parse_json(text, std::span(&member, 1), options);
}

// parse_json for a document whose root member `key` may hold a string too large to hold twice.
// That string is never copied: once the whole document has parsed, it is unescaped within
// `text`'s own buffer, which then becomes the member's string in the tree (`text` is left empty).
// On failure `text` is as it was.
std::expected<Json, JsonError> parse_json_taking_member(std::string& text, std::string_view key,
                                                        ParseOptions options = {});

}  // namespace pellorin::platform
