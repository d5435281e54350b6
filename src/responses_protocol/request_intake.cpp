/*
 * Prepares a Responses request body for a chat-completions upstream in two stages: tool-related
 * rewrites on a copy, then the general body conversion. Declared tools are flattened: custom tools
 * become function tools, and namespaced and custom tools take wire names from a ToolWireMap. The
 * same map renames earlier calls in the input history and a forced "tool_choice", so declarations,
 * history and choice all agree. Each declared (namespace, name) must be unique, and no wire name
 * may equal a top-level function's name. The map is returned with the converted request.
 */
#include "responses_protocol/request_intake.hpp"

#include <array>
#include <optional>
#include <set>
#include <unordered_set>

#include "responses_protocol/input_items.hpp"
#include "responses_protocol/strict_checks.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::find_member;
using platform::is_string_equal_to;
using platform::Json;
using platform::require_string_field;

using Step = std::expected<void, std::string>;

// These are the only members a namespace entry may have; reject_unknown_fields refuses any other.
constexpr std::array<std::string_view, 4> kNamespaceMembers = {"type", "name", "description",
                                                               "tools"};
// A custom tool call in the history is rewritten into a function call, so any member outside this
// list is refused rather than carried into the rewritten item.
constexpr std::array<std::string_view, 6> kCustomCallItemMembers = {"type", "id",    "call_id",
                                                                    "name", "input", "status"};

// What the tool pass gathers besides the map: every declared (namespace, name), to refuse
// duplicates, and the names of top-level function tools, which go upstream as they are and so
// must not collide with a wire name.
struct DeclaredTools {
  // Top-level tools are declared under the namespace "". Namespaces must be non-empty, so "" can
  // never clash with a real namespace, and std::less<> lets pairs of views be looked up without
  // copying.
  std::set<std::pair<std::string, std::string>, std::less<>> identities;
  // Filled only by top-level "function" tools, the ones that go upstream under their own names.
  std::unordered_set<std::string> ordinary_functions;

  Step declare(std::string_view namespace_name, std::string_view name) {
    // emplace reports false when the pair is already present. Two top-level "search" tools clash,
    // and so do two "search" tools inside "web"; a top-level "search" and "search" inside "web" do
    // not.
    if (!identities.emplace(namespace_name, name).second) {
      return std::unexpected("Duplicate Responses tool identity");
    }
    return {};
  }
};

// Any type other than "custom" counts as a function; the callers pass only "function" or "custom".
ToolKind kind_of_tool(std::string_view type) {
  return type == "custom" ? ToolKind::kCustom : ToolKind::kFunction;
}

// A top-level function or custom tool, appended to `converted`; a function tool is moved there.
Step convert_top_level_tool(Json& tool, std::string_view type, DeclaredTools& declared,
                            ToolWireMap& map, Json& converted) {
  // Whether the name is missing or already declared, the error is returned before anything is
  // appended.
  auto name = require_string_field(tool, "name");
  if (!name) return std::unexpected(name.error());
  if (auto ok = declared.declare("", *name); !ok) return ok;
  // A top-level function keeps its own name and takes no entry in the map, which is why it is
  // recorded in ordinary_functions for the collision check.
  if (type == "function") {
    declared.ordinary_functions.emplace(*name);
    converted.push_back(std::move(tool));
    return {};
  }
  // A custom tool is first turned into function form and then renamed to its wire name, because
  // the upstream only knows function tools.
  auto function = custom_tool_to_function(tool);
  if (!function) return std::unexpected(function.error());
  auto wire = map_tool_wire_names(map, "", *name, ToolKind::kCustom);
  if (!wire) return std::unexpected(wire.error());
  (*function)["name"] = std::move(*wire);
  converted.push_back(std::move(*function));
  return {};
}

// One tool of a namespace, appended to `converted` under its wire name and described with the
// namespace's description, since the upstream sees no namespace. A function tool is moved there.
Step convert_namespaced_tool(Json& tool, std::string_view namespace_name,
                             std::string_view namespace_description, DeclaredTools& declared,
                             ToolWireMap& map, Json& converted) {
  // The type is checked before the dereference below; a missing type fails this check too.
  const Json* type = find_member(tool, "type");
  if (!is_string_equal_to(type, "function") && !is_string_equal_to(type, "custom")) {
    return std::unexpected("Only function and custom tools are supported inside a namespace");
  }
  const ToolKind kind = kind_of_tool(type->get_ref<const std::string&>());
  auto name_field = require_string_field(tool, "name");
  if (!name_field) return std::unexpected(name_field.error());
  // The name is copied so that it stays usable after `tool` is moved into `function` in the
  // function branch.
  const std::string name(*name_field);
  if (auto ok = declared.declare(namespace_name, name); !ok) return ok;
  Json function;
  if (kind == ToolKind::kCustom) {
    auto made = custom_tool_to_function(tool);
    if (!made) return std::unexpected(made.error());
    function = std::move(*made);
  } else {
    function = std::move(tool);
  }
  auto wire = map_tool_wire_names(map, namespace_name, name, kind);
  if (!wire) return std::unexpected(wire.error());
  std::string_view tool_description;
  // The description is read from the converted function, so for a custom tool it is whatever
  // custom_tool_to_function left there; when it is absent the text stays empty.
  if (const Json* given = find_member(function, "description")) {
    if (!given->is_string()) return std::unexpected("Function description must be text");
    tool_description = given->get_ref<const std::string&>();
  }
  // Example: namespace "web" described as "Browse" and tool "search" described as "Find pages"
  // give "Namespace web: Browse\nFunction search: Find pages"; with no tool description the text
  // ends in "Function search: ".
  std::string description = "Namespace ";
  description.append(namespace_name)
      .append(": ")
      .append(namespace_description)
      .append("\nFunction ")
      .append(name)
      .append(": ")
      .append(tool_description);
  function["description"] = std::move(description);
  function["name"] = std::move(*wire);
  converted.push_back(std::move(function));
  return {};
}

Step convert_namespace(Json& group, DeclaredTools& declared, ToolWireMap& map, Json& converted) {
  if (auto ok = reject_unknown_fields(group, kNamespaceMembers); !ok) return ok;
  auto namespace_name = require_string_field(group, "name");
  if (!namespace_name) return std::unexpected(namespace_name.error());
  // "" stands for the top level in the declared identities and the map, so a namespace with an
  // empty name is refused.
  if (namespace_name->empty()) return std::unexpected("Tool namespace must not be empty");
  std::string_view namespace_description;
  if (const Json* given = find_member(group, "description")) {
    if (!given->is_string()) return std::unexpected("Namespace description must be text");
    namespace_description = given->get_ref<const std::string&>();
  }
  auto tools = group.find("tools");
  if (tools == group.end() || !tools->is_array()) return std::unexpected("tools must be an array");
  // The first failing tool stops the whole pass; tools already appended are lost, because
  // `converted` is only assigned once every entry has succeeded.
  for (Json& tool : *tools) {
    if (auto ok = convert_namespaced_tool(tool, *namespace_name, namespace_description, declared,
                                          map, converted);
        !ok) {
      return ok;
    }
  }
  return {};
}

Step convert_declared_tools(Json& body, DeclaredTools& declared, ToolWireMap& map) {
  auto member = body.find("tools");
  if (member == body.end()) return {};
  if (!member->is_array()) return std::unexpected("tools must be an array");
  // Built separately, so "tools" is replaced only after every entry has converted.
  Json converted = Json::array();
  for (Json& tool : *member) {
    auto type = require_string_field(tool, "type");
    if (!type) return std::unexpected(type.error());
    Step step;
    if (*type == "function" || *type == "custom") {
      step = convert_top_level_tool(tool, *type, declared, map, converted);
    } else if (*type == "namespace") {
      step = convert_namespace(tool, declared, map, converted);
    } else {
      // Any other type, such as a built-in tool, is refused with a message naming it, so the
      // request never goes upstream with a tool silently removed.
      return std::unexpected("Responses built-in tool '" + std::string(*type) +
                             "' requires provider-side execution and cannot be represented by "
                             "this Chat Completions connection; no tool was removed");
    }
    if (!step) return step;
  }
  *member = std::move(converted);
  return {};
}

// The "namespace" of a call item or forced choice: nullopt when absent or null.
std::expected<std::optional<std::string>, std::string> call_namespace(const Json& object) {
  // An absent or null namespace both mean a top-level call.
  const Json* value = find_member(object, "namespace");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected("Tool namespace must be text");
  // An empty namespace is refused here just as it is in a declaration.
  if (value->get_ref<const std::string&>().empty()) {
    return std::unexpected("Tool namespace must not be empty");
  }
  return value->get<std::string>();
}

// Replaces the object's "name" with the wire name of (namespace, name) and drops "namespace".
Step rename_to_wire_name(Json& object, const std::optional<std::string>& namespace_name,
                         ToolKind kind, ToolWireMap& map) {
  auto name = require_string_field(object, "name");
  if (!name) return std::unexpected(name.error());
  // A call without a namespace is looked up under "", the same key top-level tools were declared
  // with.
  auto wire = map_tool_wire_names(map, namespace_name.value_or(""), *name, kind);
  if (!wire) return std::unexpected(wire.error());
  object["name"] = std::move(*wire);
  return {};
}

// An earlier call to a custom tool as the function call the upstream made of it.
Step custom_call_to_function_call(Json& item) {
  // Example: {"type":"custom_tool_call","call_id":"c1","name":"w","input":"x"} becomes
  // {"type":"function_call","call_id":"c1","name":"w","arguments":"{\"input\":\"x\"}"}, where "w"
  // has already been renamed by the caller.
  if (auto ok = reject_unknown_fields(item, kCustomCallItemMembers); !ok) return ok;
  auto input = require_string_field(item, "input");
  if (!input) return std::unexpected(input.error());
  item["arguments"] = platform::to_compact(Json{{"input", *input}});
  item.erase("input");
  item["type"] = "function_call";
  return {};
}

Step rename_history_call(Json& item, bool custom, ToolWireMap& map) {
  auto namespace_name = call_namespace(item);
  if (!namespace_name) return std::unexpected(namespace_name.error());
  // A plain top-level function call keeps its name, matching its declaration, which took no wire
  // name.
  if (custom || namespace_name->has_value()) {
    const ToolKind kind = custom ? ToolKind::kCustom : ToolKind::kFunction;
    if (auto ok = rename_to_wire_name(item, *namespace_name, kind, map); !ok) return ok;
  }
  // "namespace" is removed from every call, including those where it was null.
  item.erase("namespace");
  return custom ? custom_call_to_function_call(item) : Step();
}

Step rename_history_calls(Json& body, ToolWireMap& map) {
  auto input = body.find("input");
  // When "input" is absent or not an array, there are no history items to rename.
  if (input == body.end() || !input->is_array()) return {};
  for (Json& item : *input) {
    const Json* type = find_member(item, "type");
    if (is_string_equal_to(type, "function_call") || is_string_equal_to(type, "custom_tool_call")) {
      const bool custom = is_string_equal_to(type, "custom_tool_call");
      if (auto ok = rename_history_call(item, custom, map); !ok) return ok;
    } else if (is_string_equal_to(type, "custom_tool_call_output")) {
      item["type"] = "function_call_output";
    }
  }
  return {};
}

Step rename_forced_choice(Json& body, ToolWireMap& map) {
  auto choice = body.find("tool_choice");
  // A choice given as a string, or one that is absent, needs no renaming.
  if (choice == body.end() || !choice->is_object()) return {};
  const bool custom = is_string_equal_to(find_member(*choice, "type"), "custom");
  auto namespace_name = call_namespace(*choice);
  if (!namespace_name) return std::unexpected(namespace_name.error());
  if (custom || namespace_name->has_value()) {
    const ToolKind kind = custom ? ToolKind::kCustom : ToolKind::kFunction;
    if (auto ok = rename_to_wire_name(*choice, *namespace_name, kind, map); !ok) return ok;
    // The forced tool was declared upstream as a function, so the choice names it as one.
    if (custom) (*choice)["type"] = "function";
  }
  choice->erase("namespace");
  return {};
}

// This runs last, after every call to map_tool_wire_names, so it sees every wire name the map
// holds.
Step refuse_wire_name_collisions(const ToolWireMap& map, const DeclaredTools& declared) {
  for (const auto& [wire, identity] : map) {
    if (declared.ordinary_functions.contains(wire)) {
      return std::unexpected("Namespaced function conflicts with an ordinary function wire name");
    }
  }
  return {};
}

}  // namespace

std::expected<std::pair<Json, ToolWireMap>, std::string> responses_request_to_chat(
    const Json& body, const ReplayKey* replay_key) {
  // The tool passes mutate a copy, leaving the caller's body untouched whether the conversion
  // succeeds or fails.
  Json copy = body;
  ToolWireMap map;
  // A body that is not an object goes straight to the body conversion, which refuses it.
  if (copy.is_object()) {
    DeclaredTools declared;
    if (auto ok = convert_declared_tools(copy, declared, map); !ok)
      return std::unexpected(ok.error());
    if (auto ok = rename_history_calls(copy, map); !ok) return std::unexpected(ok.error());
    if (auto ok = rename_forced_choice(copy, map); !ok) return std::unexpected(ok.error());
    if (auto ok = refuse_wire_name_collisions(map, declared); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // `replay_key` may be null and is passed on as it is; the map is returned only when this
  // conversion succeeds.
  auto request = responses_body_to_chat(std::move(copy), replay_key);
  if (!request) return std::unexpected(request.error());
  return std::pair{std::move(*request), std::move(map)};
}

}  // namespace pellorin::responses_protocol
