// Upstream, every client tool travels under its wire name, and a custom tool is a function whose
// only argument is the text "input". Before an event, item or response reaches the client, its
// own view comes back: the client's tool name and namespace, and for a custom tool a
// custom_tool_call whose input is the plain text rather than the JSON envelope.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "responses_protocol/tool_wire_map.hpp"

namespace pellorin::responses_protocol {

struct ResponsesEventWriter;

// Restores, in place, every function_call item and "response.function_call_arguments.done" event
// in `value`, its "output" elements, its "item" and its "response". A name that is not a wire
// name of `tools` is an ordinary function's own and stays. Fails on a custom tool call whose
// arguments are not text or not an envelope; what was restored before the failure stays.
std::expected<void, std::string> restore_tool_identities(const ToolWireMap& tools,
                                                         platform::Json& value);

// The text inside a custom tool input envelope, the JSON object {"input": text}.
std::expected<std::string, std::string> decode_custom_tool_input(std::string_view arguments);

// The event's frame after restoring it with the writer's tool names. When restoring fails,
// nothing is framed, so no sequence number is used.
std::expected<std::string, std::string> frame_with_tool_identities(ResponsesEventWriter& writer,
                                                                   platform::Json event);

// Whether `wire_name` stands for one of the request's custom tools.
bool is_custom_tool(const ToolWireMap& tools, std::string_view wire_name);

}  // namespace pellorin::responses_protocol
