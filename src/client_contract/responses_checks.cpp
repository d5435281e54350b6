/*
 * Runs three of the Responses checks against a ResponsesOperations. check_custom_tool_schema_with
 * converts a request with a custom grammar tool to chat form and looks for its schema, grammar and
 * forced choice in the first chat tool. check_responses_stream_and_failure_with passes three SSE
 * bodies, each one byte per pull, through adapt_router_reply. It reads the whole converted body
 * and looks for one marker and for the absence of another.
 * check_unsupported_history_rejection_with passes only when both unrepresentable history items
 * make the conversion fail.
 */
#include "client_contract/responses_checks.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_contract/sample_chunk_stream.hpp"
#include "platform/sse_frames.hpp"
#include "platform/text.hpp"
#include "platform/whole_stream.hpp"

namespace pellorin::client_contract {
namespace {

using platform::Json;
using platform::member_or_null;

// A custom tool with a lark grammar and a tool_choice that forces it. The check looks for it in
// chat form as the first tool's function.
Json custom_tool_request() {
  return {
      {"model", "selected"},
      {"input", "Edit file"},
      {"tools", Json::array({{{"type", "custom"},
                              {"name", "apply_patch"},
                              {"format",
                               {{"type", "grammar"},
                                {"syntax", "lark"},
                                {"definition", "start: PATCH\nPATCH: /.+/s"}}}}})},
      {"tool_choice", {{"type", "custom"}, {"name", "apply_patch"}}},
  };
}

// required must occur somewhere in the converted body and forbidden must not occur anywhere in it.
struct StreamScenario {
  std::string body;
  std::string_view required;
  std::string_view forbidden;
};

// Finished stream: response.completed must appear without response.failed. Error event:
// rate_limit_exceeded must survive with no completion. Interrupted stream, with no finish_reason
// or [DONE]: an error must appear and no completion.
std::array<StreamScenario, 3> stream_scenarios() {
  return {{
      {platform::sse_frames::json_data_frame(
           {{"choices", Json::array({{{"delta", {{"content", "Verified 日本語"}}},
                                      {"finish_reason", "stop"},
                                      {"index", 0U}}})},
            {"id", "r"}}) +
           "data: [DONE]\n\n",
       "response.completed", "response.failed"},
      {platform::sse_frames::json_data_frame(
           {{"error", {{"code", "rate_limit_exceeded"}, {"message", "Wait for quota"}}}}),
       "rate_limit_exceeded", "response.completed"},
      {platform::sse_frames::json_data_frame(
           {{"choices", Json::array({{{"delta", {{"content", "partial"}}}, {"index", 0U}}})},
            {"id", "r"}}),
       "error", "response.completed"},
  }};
}

// The body handed out one byte per pull, then the end.
platform::ReplyStreamPtr byte_by_byte(std::string_view body) {
  // One step per byte splits the multi-byte text across pulls. The UTF-8 check below then passes
  // only if the adapter joins the bytes back together.
  std::vector<platform::StreamStep> items;
  items.reserve(body.size());
  for (const char byte : body) items.push_back(platform::StreamStep::chunk(std::string(1, byte)));
  return std::make_unique<SampleChunkStream>(std::move(items));
}

Json history_request(Json item) { return {{"model", "selected"}, {"input", Json::array({item})}}; }

}  // namespace

CheckOutcome check_custom_tool_schema() {
  return check_custom_tool_schema_with(real_responses_operations());
}

CheckOutcome check_custom_tool_schema_with(const ResponsesOperations& operations) {
  auto converted = operations.responses_request_to_chat(custom_tool_request());
  if (!converted) return std::move(converted.error());
  const Json& chat = converted->first;
  const Json& function =
      member_or_null(platform::element_or_null(member_or_null(chat, "tools"), 0), "function");
  // The raw-input schema must require exactly one member, input, and nothing else.
  const bool schema_kept = platform::json_equal(
      member_or_null(member_or_null(function, "parameters"), "required"), Json::array({"input"}));
  const std::optional<std::string_view> description =
      platform::string_member(function, "description");
  // The grammar counts as kept when its first rule text appears anywhere in the function's
  // description.
  const bool grammar_kept =
      description.has_value() && description->find("start: PATCH") != std::string_view::npos;
  // The forced choice must name the same function as the converted tool; json_equal compares the
  // two values.
  const bool choice_kept = platform::json_equal(
      member_or_null(member_or_null(member_or_null(chat, "tool_choice"), "function"), "name"),
      member_or_null(function, "name"));
  if (!schema_kept || !grammar_kept || !choice_kept) {
    return "Custom tool raw-input schema, grammar or selection was lost";
  }
  return std::nullopt;
}

CheckOutcome check_responses_stream_and_failure() {
  return check_responses_stream_and_failure_with(real_responses_operations());
}

CheckOutcome check_responses_stream_and_failure_with(const ResponsesOperations& operations) {
  for (const StreamScenario& scenario : stream_scenarios()) {
    platform::HttpReply upstream;
    upstream.body = byte_by_byte(scenario.body);
    const platform::CancelToken cancel;
    platform::HttpReply reply =
        operations.adapt_router_reply(std::move(upstream), "selected", {}, true, cancel);
    // The whole converted body is read under kConvertedBodyLimit; a read failure ends the check
    // with its own text.
    auto bytes = platform::read_whole_body(reply, cancel, kConvertedBodyLimit);
    if (!bytes) return std::move(bytes.error());
    // Invalid UTF-8 in the converted body fails the check with the decoding message.
    if (auto error = platform::utf8_error(*bytes)) return error->message();
    // For example, the finished stream passes only when its body holds response.completed and
    // nowhere holds response.failed.
    if (bytes->find(scenario.required) == std::string::npos ||
        bytes->find(scenario.forbidden) != std::string::npos) {
      return "Responses stream completion/failure semantics changed";
    }
  }
  return std::nullopt;
}

CheckOutcome check_unsupported_history_rejection() {
  return check_unsupported_history_rejection_with(real_responses_operations());
}

CheckOutcome check_unsupported_history_rejection_with(const ResponsesOperations& operations) {
  // An opaque reasoning item with encrypted content, and a tool output whose content is a file
  // reference; neither can be carried in chat form.
  const Json items[] = {
      {{"type", "reasoning"}, {"summary", Json::array()}, {"encrypted_content", "opaque"}},
      {{"type", "function_call_output"},
       {"call_id", "c"},
       {"output", Json::array({{{"type", "input_file"}, {"file_id", "private"}}})}},
  };
  for (const Json& item : items) {
    // Any successful conversion fails the check; the error text of a refused conversion is not
    // examined.
    if (operations.responses_request_to_chat(history_request(item))) {
      return "Unrepresentable history was silently accepted";
    }
  }
  return std::nullopt;
}

}  // namespace pellorin::client_contract
