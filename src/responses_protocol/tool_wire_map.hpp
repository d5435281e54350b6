// A chat-completions upstream knows only flat function tools with unique names, while a Responses
// client may declare custom tools and group tools in namespaces where names repeat. Every custom
// or namespaced tool therefore travels under a wire name made from its namespace and name, and
// the request's ToolWireMap remembers which client tool each wire name stands for so that the
// reply can give the client its own names back. Wire names are never stored: they are made again,
// identically, in every turn, so a tool keeps its upstream name for the whole conversation.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::responses_protocol {

enum class ToolKind { kFunction, kCustom };

// One client tool as the client named it; the namespace is empty for a top-level tool.
struct ToolIdentity {
  std::string namespace_name;
  std::string name;
  ToolKind kind = ToolKind::kFunction;

  bool operator==(const ToolIdentity&) const = default;
};

// The wire names of one request and the identities behind them, in ascending byte order of the
// wire name. Only map_tool_wire_names adds entries, and it refuses a second identity under a
// taken name rather than overwriting the first.
class ToolWireMap {
 public:
  using Entries = std::map<std::string, ToolIdentity, std::less<>>;

  // The identity sent upstream under `wire_name`, or nullptr when the name is not one of this
  // request's wire names (it is then an ordinary function's own name).
  const ToolIdentity* find(std::string_view wire_name) const;

  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  friend std::expected<std::string, std::string> map_tool_wire_names(
      ToolWireMap& map, std::string_view namespace_name, std::string_view name, ToolKind kind);
  Entries entries_;
};

// "gfd_" and the first 60 hex digits of the SHA-256 of the compact JSON array
// [namespace_name, name]: always 64 characters, and the kind plays no part.
std::string tool_wire_name(std::string_view namespace_name, std::string_view name);

// Registers the identity and returns its wire name. Registering an equal identity again changes
// nothing; an empty name fails with "Tool name must not be empty", and another identity under the
// same wire name (in practice the same tool as the other kind) with "Conflicting tool identities
// for the same wire name", leaving the map as it was.
std::expected<std::string, std::string> map_tool_wire_names(ToolWireMap& map,
                                                            std::string_view namespace_name,
                                                            std::string_view name, ToolKind kind);

// The function tool an upstream sees for a custom tool: one required string parameter "input"
// that carries the free text, strict, and a description that ends with the tool's format (a
// grammar, or plain text) so the model knows what the input must look like.
std::expected<platform::Json, std::string> custom_tool_to_function(const platform::Json& tool);

}  // namespace pellorin::responses_protocol
