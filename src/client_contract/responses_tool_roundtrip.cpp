/*
 * Runs the Responses tool round trip against a pair of conversion functions. A sample request
 * carrying a namespaced tool and a tool choice is converted to chat form. The tool's chat-side
 * name is then fed back in a made-up upstream tool-call reply, and the adapted reply must bring
 * back the namespace and name. The returned output item, followed by an output for call "c", is
 * replayed through the request conversion and must reappear as a tool message. The ToolWireMap
 * from the first conversion is moved into the reply adaptation, so the stages run in that order,
 * and each stage returns a failure text at its first mismatch.
 */
#include "client_contract/responses_tool_roundtrip.hpp"

#include <algorithm>
#include <string_view>

#include "platform/whole_stream.hpp"
#include "responses_protocol/reply_adaptation.hpp"
#include "responses_protocol/request_intake.hpp"

namespace pellorin::client_contract {
namespace {

using platform::is_string_equal_to;
using platform::Json;
using platform::member_or_null;

// keeps_selection_and_settings checks the converted model against the same literal "selected", so
// the two must agree.
constexpr std::string_view kRoundtripModel = "selected";

Json sample_responses_request() {
  return {
      {"model", kRoundtripModel},
      {"instructions", "Keep instructions"},
      {"reasoning", {{"effort", "high"}}},
      {"max_output_tokens", 128U},
      {"input", Json::array({{{"role", "user"}, {"content", "Inspect"}}})},
      {"tools", Json::array({{{"type", "namespace"},
                              {"name", "files"},
                              {"tools", Json::array({{{"type", "function"},
                                                      {"name", "inspect"},
                                                      {"parameters", {{"type", "object"}}}}})}}})},
      {"tool_choice", {{"type", "function"}, {"namespace", "files"}, {"name", "inspect"}}},
  };
}

// One non-streaming choice calls the tool under the chat-side name the request conversion chose,
// with call id "c" and "{}" arguments. The reply conversion therefore has to map that name back to
// namespace and name.
Json sample_tool_call_reply(const Json& wire_name) {
  return {
      {"id", "r"},
      {"choices",
       Json::array(
           {{{"message",
              {{"content", nullptr},
               {"tool_calls",
                Json::array({{{"id", "c"},
                              {"type", "function"},
                              {"function", {{"name", wire_name}, {"arguments", "{}"}}}}})}}},
             {"finish_reason", "tool_calls"}}})},
  };
}

// The instructions are expected as the content of the first message, and the 128-token output
// budget as an integer max_tokens.
bool keeps_selection_and_settings(const Json& chat) {
  const Json& max_tokens = member_or_null(chat, "max_tokens");
  const Json& messages = member_or_null(chat, "messages");
  return chat.is_object() && is_string_equal_to(platform::find_member(chat, "model"), "selected") &&
         is_string_equal_to(platform::find_member(chat, "reasoning_effort"), "high") &&
         max_tokens.is_number_integer() && max_tokens == 128 && messages.is_array() &&
         !messages.empty() &&
         is_string_equal_to(platform::find_member(messages.front(), "content"),
                            "Keep instructions");
}

}  // namespace

// A function-local static built on the first call. Its lambdas forward to the responses_protocol
// conversions and fix their remaining arguments.
const ResponsesOperations& real_responses_operations() {
  static const ResponsesOperations kOperations{
      .responses_request_to_chat =
          [](const Json& body) {
            return responses_protocol::responses_request_to_chat(body, nullptr);
          },
      .adapt_router_reply =
          [](platform::HttpReply reply, std::string model, responses_protocol::ToolWireMap tools,
             bool stream, const platform::CancelToken& cancel) {
            return responses_protocol::adapt_router_reply(
                std::move(reply), std::move(model), std::move(tools), stream, std::nullopt, cancel);
          },
  };
  return kOperations;
}

// Returns false for an empty list.
bool find_tool_result_fixture(const Json::array_t& messages) {
  return std::ranges::any_of(messages, [](const Json& message) {
    return is_string_equal_to(platform::find_member(message, "tool_call_id"), "c") &&
           is_string_equal_to(platform::find_member(message, "content"), "Verified result");
  });
}

CheckOutcome check_responses_tool_roundtrip() {
  return check_responses_tool_roundtrip_with(real_responses_operations());
}

CheckOutcome check_responses_tool_roundtrip_with(const ResponsesOperations& operations) {
  Json request = sample_responses_request();
  auto converted = operations.responses_request_to_chat(request);
  if (!converted) return std::move(converted.error());
  auto& [chat, tools] = *converted;
  if (!keeps_selection_and_settings(chat)) {
    return "Responses conversion changed selection, effort, budget or instructions";
  }
  // The chat-side name is read from the first converted tool's function. A missing member anywhere
  // along the path yields null instead of failing. The converted tool_choice must name exactly
  // that function.
  const Json& wire_name = member_or_null(
      member_or_null(platform::element_or_null(member_or_null(chat, "tools"), 0), "function"),
      "name");
  const Json& chosen =
      member_or_null(member_or_null(member_or_null(chat, "tool_choice"), "function"), "name");
  if (!platform::json_equal(chosen, wire_name)) return "Namespaced tool selection was lost";

  // Only the body is set on the upstream reply. Passing false for stream asks for a whole reply
  // body, which is read back up to kConvertedBodyLimit.
  platform::HttpReply upstream;
  upstream.body = platform::to_compact(sample_tool_call_reply(wire_name));
  const platform::CancelToken cancel;
  platform::HttpReply reply = operations.adapt_router_reply(
      std::move(upstream), std::string(kRoundtripModel), std::move(tools), false, cancel);
  auto bytes = platform::read_whole_body(reply, cancel, kConvertedBodyLimit);
  if (!bytes) return std::move(bytes.error());
  auto body = platform::parse_json(*bytes);
  if (!body) return body.error().text();

  // The first output item must again carry namespace "files" and name "inspect".
  const Json& item = platform::element_or_null(member_or_null(*body, "output"), 0);
  if (!item.is_object() || !is_string_equal_to(platform::find_member(item, "namespace"), "files") ||
      !is_string_equal_to(platform::find_member(item, "name"), "inspect")) {
    return "Tool reply lost namespace";
  }

  // The rest of the request is kept, so the replay differs only in its history: the returned call
  // item, then its output for call "c".
  request["input"] = Json::array(
      {item, {{"type", "function_call_output"}, {"call_id", "c"}, {"output", "Verified result"}}});
  auto replayed = operations.responses_request_to_chat(request);
  if (!replayed) return std::move(replayed.error());
  // Only the chat body is checked here; the replayed tool map goes unused.
  const Json& messages = member_or_null(replayed->first, "messages");
  if (!messages.is_array()) return "Missing history";
  return failure_unless(find_tool_result_fixture(messages.get_ref<const Json::array_t&>()),
                        "Tool output identity or content lost on replay");
}

}  // namespace pellorin::client_contract
