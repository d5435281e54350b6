/*
 * Rewrites upstream function-call items and arguments-done events, in place, into the client's
 * view of its tools. restore_tool_identities walks an object, its "output" array, its "item" and
 * its "response" recursively. It hands each object to restore_target, which acts only on a
 * function_call or arguments-done target whose name is found in the ToolWireMap. A custom tool's
 * call is further turned into a custom_tool_call or input-done event whose "input" is decoded from
 * the {"input": text} envelope. frame_with_tool_identities runs this before framing, so an event
 * that fails takes no sequence number.
 */
#include "responses_protocol/tool_identity.hpp"

#include <array>
#include <utility>

#include "responses_protocol/event_frame.hpp"
#include "responses_protocol/event_writer.hpp"
#include "responses_protocol/strict_checks.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::Json;

constexpr std::string_view kFunctionCallItem = "function_call";
constexpr std::string_view kArgumentsDone = "response.function_call_arguments.done";
constexpr std::array<std::string_view, 1> kEnvelopeMembers = {"input"};

// A call announced before its arguments came has nothing to decode yet: its input is empty.
bool is_unfilled_announcement(const Json& target, std::string_view arguments) {
  // Example: an item announced with status "in_progress" and arguments "" gets input "", whereas
  // decoding "" would fail as invalid JSON.
  return arguments.empty() &&
         platform::is_string_equal_to(platform::find_member(target, "status"), "in_progress");
}

std::expected<void, std::string> restore_custom_call(Json& target, bool is_item) {
  auto arguments = platform::require_string_field(target, "arguments");
  if (!arguments) return std::unexpected(arguments.error());
  std::string input;
  if (!is_unfilled_announcement(target, *arguments)) {
    auto decoded = decode_custom_tool_input(*arguments);
    if (!decoded) return std::unexpected(decoded.error());
    input = std::move(*decoded);
  }
  // The new type depends on whether the target was the item or the arguments-done event;
  // "arguments" is then replaced by "input".
  target["type"] = is_item ? "custom_tool_call" : "response.custom_tool_call_input.done";
  target.erase("arguments");
  target["input"] = std::move(input);
  return {};
}

std::expected<void, std::string> restore_target(const ToolWireMap& tools, Json& value) {
  const auto type = platform::string_member(value, "type");
  if (!type || (*type != kFunctionCallItem && *type != kArgumentsDone)) return {};
  const bool is_item = *type == kFunctionCallItem;
  const auto name = platform::string_member(value, "name");
  // A target with no string name cannot be matched and passes unchanged.
  if (!name) return {};
  const ToolIdentity* identity = tools.find(*name);
  if (identity == nullptr) return {};
  value["name"] = identity->name;
  if (!identity->namespace_name.empty()) value["namespace"] = identity->namespace_name;
  if (identity->kind == ToolKind::kCustom) return restore_custom_call(value, is_item);
  return {};
}

}  // namespace

std::expected<void, std::string> restore_tool_identities(const ToolWireMap& tools, Json& value) {
  // Non-objects, such as string elements of "output" or a null "response", succeed untouched, and
  // this is what ends the recursion.
  if (!value.is_object()) return {};
  if (auto ok = restore_target(tools, value); !ok) return ok;
  if (auto output = value.find("output"); output != value.end() && output->is_array()) {
    for (Json& element : *output) {
      if (auto ok = restore_tool_identities(tools, element); !ok) return ok;
    }
  }
  for (const char* key : {"item", "response"}) {
    if (auto member = value.find(key); member != value.end()) {
      if (auto ok = restore_tool_identities(tools, *member); !ok) return ok;
    }
  }
  return {};
}

// Example: "{\"input\":\"ls -la\"}" yields "ls -la". An extra member, a non-string input or
// unparsable text fails.
std::expected<std::string, std::string> decode_custom_tool_input(std::string_view arguments) {
  auto envelope = platform::parse_json(arguments);
  if (!envelope) {
    return std::unexpected("Invalid custom tool input envelope: " + envelope.error().text());
  }
  if (auto ok = reject_unknown_fields(*envelope, kEnvelopeMembers); !ok) {
    return std::unexpected(ok.error());
  }
  auto input = platform::require_string_field(*envelope, "input");
  if (!input) return std::unexpected(input.error());
  return std::string(*input);
}

std::expected<std::string, std::string> frame_with_tool_identities(ResponsesEventWriter& writer,
                                                                   Json event) {
  if (auto ok = restore_tool_identities(writer.tool_names, event); !ok) {
    return std::unexpected(ok.error());
  }
  return frame_sequenced_event(writer, std::move(event));
}

bool is_custom_tool(const ToolWireMap& tools, std::string_view wire_name) {
  const ToolIdentity* identity = tools.find(wire_name);
  return identity != nullptr && identity->kind == ToolKind::kCustom;
}

}  // namespace pellorin::responses_protocol
