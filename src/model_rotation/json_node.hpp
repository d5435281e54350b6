// A JSON document as its text holds it: object members in text order with repeated keys kept.
//
// The value trees of platform/json.hpp keep only the last of repeated keys. The recovery state
// reader needs more: a health entry that names "state" twice is invalid, and every entry of a
// model named twice must be valid even though only the later one is kept.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace pellorin::model_rotation {

struct JsonNode {
  enum class Kind { kScalar, kArray, kObject };

  // Declared here and defaulted in the source file: clang with libstdc++ 12 cannot otherwise
  // decide whether a node is default-constructible while the member pair type holding a node is
  // still being defined, which stops the libFuzzer build of the recovery state reader.
  JsonNode();

  Kind kind = Kind::kScalar;
  platform::Json scalar;                                  // kScalar: null, boolean, number, text
  std::vector<JsonNode> elements;                         // kArray
  std::vector<std::pair<std::string, JsonNode>> members;  // kObject, in text order

  bool is_object() const { return kind == Kind::kObject; }
  bool is_array() const { return kind == Kind::kArray; }
  // The members named `key`, in text order.
  std::vector<const JsonNode*> all(std::string_view key) const;
  // The value tree of this node, where the last of repeated keys wins.
  platform::Json to_json() const;
};

// Parses one JSON value with only white space around it. The text is first checked by the
// router's strict reader, whose error is returned; a text it accepts is then read into nodes.
std::expected<JsonNode, std::string> parse_json_node(std::string_view text);

}  // namespace pellorin::model_rotation
