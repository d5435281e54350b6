/*
 * Builds the wire names for client tools, records which identity each name stands for, and turns
 * custom tools into strict function tools. tool_wire_name hashes the namespace and name.
 * map_tool_wire_names registers an identity under that name in the map's sorted entries, and find
 * reads it back when the reply is restored. custom_tool_to_function checks a custom tool's members
 * and format, then describes the format in the function's description.
 */
#include "responses_protocol/tool_wire_map.hpp"

#include <array>
#include <utility>

#include "platform/crypto.hpp"
#include "responses_protocol/strict_checks.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::find_member;
using platform::Json;
using platform::require_string_field;

constexpr std::string_view kWireNamePrefix = "gfd_";
// With the four-character prefix the name is 64 characters; only 60 of the hash's 64 hex digits
// are kept.
constexpr std::size_t kWireNameDigits = 60;

constexpr std::array<std::string_view, 4> kCustomToolMembers = {"type", "name", "description",
                                                                "format"};
constexpr std::array<std::string_view, 1> kTextFormatMembers = {"type"};
constexpr std::array<std::string_view, 3> kGrammarFormatMembers = {"type", "syntax", "definition"};

// What a custom tool's format becomes in the function description; an empty text when the tool
// has no format.
std::expected<std::string, std::string> format_text(const Json& tool) {
  const Json* format = find_member(tool, "format");
  if (format == nullptr) return std::string();
  auto type = require_string_field(*format, "type");
  if (!type) return std::unexpected(type.error());
  // A text format may carry only "type". A grammar must also give a syntax of lark or regex and a
  // string definition. Any other type fails.
  if (*type == "text") {
    if (auto ok = reject_unknown_fields(*format, kTextFormatMembers); !ok) {
      return std::unexpected(ok.error());
    }
  } else if (*type == "grammar") {
    if (auto ok = reject_unknown_fields(*format, kGrammarFormatMembers); !ok) {
      return std::unexpected(ok.error());
    }
    auto syntax = require_string_field(*format, "syntax");
    if (!syntax) return std::unexpected(syntax.error());
    if (*syntax != "lark" && *syntax != "regex") {
      return std::unexpected("Custom grammar syntax must be lark or regex");
    }
    auto definition = require_string_field(*format, "definition");
    if (!definition) return std::unexpected(definition.error());
  } else {
    return std::unexpected("Unsupported custom tool format: " + std::string(*type));
  }
  // Example: a format {"type":"text"} appends two newlines, the heading line, then the compact
  // JSON of that format object.
  return "\n\nFormat required for the input string:\n" + platform::to_compact(*format);
}

}  // namespace

const ToolIdentity* ToolWireMap::find(std::string_view wire_name) const {
  auto entry = entries_.find(wire_name);
  // std::map never moves elements on insertion and nothing here erases entries, so the pointer
  // stays valid as later tools are registered.
  return entry == entries_.end() ? nullptr : &entry->second;
}

std::string tool_wire_name(std::string_view namespace_name, std::string_view name) {
  // Quoting both parts as JSON strings keeps different splits apart. Namespace "a,b" with name "c"
  // and namespace "a" with name "b,c" give different arrays and so different hashes.
  std::string array = "[";
  platform::append_json_string(array, namespace_name);
  array.push_back(',');
  platform::append_json_string(array, name);
  array.push_back(']');
  std::string wire(kWireNamePrefix);
  wire.append(platform::sha256_hex(array), 0, kWireNameDigits);
  return wire;
}

std::expected<std::string, std::string> map_tool_wire_names(ToolWireMap& map,
                                                            std::string_view namespace_name,
                                                            std::string_view name, ToolKind kind) {
  if (name.empty()) return std::unexpected("Tool name must not be empty");
  std::string wire = tool_wire_name(namespace_name, name);
  ToolIdentity identity{std::string(namespace_name), std::string(name), kind};
  // One search gives both the match test and the insertion hint.
  auto entry = map.entries_.lower_bound(wire);
  if (entry == map.entries_.end() || entry->first != wire) {
    map.entries_.emplace_hint(entry, wire, std::move(identity));
  } else if (entry->second != identity) {
    return std::unexpected("Conflicting tool identities for the same wire name");
  }
  return wire;
}

std::expected<Json, std::string> custom_tool_to_function(const Json& tool) {
  // Only the four listed members may appear; the "type" value itself is not checked here.
  if (auto ok = reject_unknown_fields(tool, kCustomToolMembers); !ok) {
    return std::unexpected(ok.error());
  }
  auto name = require_string_field(tool, "name");
  if (!name) return std::unexpected(name.error());
  std::string description;
  if (const Json* given = find_member(tool, "description")) {
    if (!given->is_string()) return std::unexpected("Custom tool description must be text");
    description = given->get<std::string>();
  }
  auto format = format_text(tool);
  if (!format) return std::unexpected(format.error());
  description.append(*format);
  return Json{{"type", "function"},
              {"name", *name},
              {"description", std::move(description)},
              {"parameters", Json{{"type", "object"},
                                  {"properties", Json{{"input", Json{{"type", "string"}}}}},
                                  {"required", Json::array({"input"})},
                                  {"additionalProperties", false}}},
              {"strict", true}};
}

}  // namespace pellorin::responses_protocol
