// The client contract's Responses checks against the router's own Responses adapter, and one
// broken conversion at a time through their seam.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client_contract/responses_checks.hpp"
#include "platform/whole_stream.hpp"

namespace pellorin::client_contract {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using responses_protocol::ToolWireMap;

using Conversion = std::expected<std::pair<Json, ToolWireMap>, std::string>;

// The real request conversion with `edit` applied to every converted chat request.
ResponsesOperations editing_conversion(std::function<void(const Json& body, Json& chat)> edit) {
  // Starts from the real operations and replaces only the request conversion, so every other step
  // stays real.
  ResponsesOperations operations = real_responses_operations();
  operations.responses_request_to_chat = [edit](const Json& body) -> Conversion {
    auto converted = real_responses_operations().responses_request_to_chat(body);
    // The edit runs only on a successful conversion; an error comes back unchanged.
    if (converted) edit(body, converted->first);
    return converted;
  };
  return operations;
}

// The real reply conversion with `edit` applied to the converted body's text.
ResponsesOperations editing_reply(std::function<std::string(std::string body)> edit) {
  // The same idea on the reply side: the real adaptation runs first, and only its body text is
  // replaced.
  ResponsesOperations operations = real_responses_operations();
  operations.adapt_router_reply = [edit](platform::HttpReply reply, std::string model,
                                         ToolWireMap tools, bool stream,
                                         const platform::CancelToken& cancel) {
    platform::HttpReply converted = real_responses_operations().adapt_router_reply(
        std::move(reply), std::move(model), std::move(tools), stream, cancel);
    // Reads the whole adapted body under the same cancel token. If reading fails, edit receives
    // the error text as its body.
    auto body = platform::read_whole_body(converted, cancel);
    converted.body = edit(body ? *body : body.error());
    return converted;
  };
  return operations;
}

// The unedited real adapter must pass all four checks.
TEST(ClientContractResponses, EveryCheckPassesAgainstTheRealAdapter) {
  EXPECT_EQ(check_responses_tool_roundtrip(), std::nullopt);
  EXPECT_EQ(check_custom_tool_schema(), std::nullopt);
  EXPECT_EQ(check_responses_stream_and_failure(), std::nullopt);
  EXPECT_EQ(check_unsupported_history_rejection(), std::nullopt);
}

TEST(ClientContractResponses, ToolRoundtripFailsWithItsTextWhenOneStepIsBroken) {
  struct Row {
    const char* fault;
    ResponsesOperations operations;
    std::string text;
  };
  // Each row breaks one step of the roundtrip and expects the check to report exactly the given
  // text.
  const Row rows[] = {
      {"max_tokens becomes 128.0",
       editing_conversion([](const Json&, Json& chat) { chat["max_tokens"] = 128.0; }),
       "Responses conversion changed selection, effort, budget or instructions"},
      {"tool_choice names inspect, the tool its wire name",
       editing_conversion(
           [](const Json&, Json& chat) { chat["tool_choice"]["function"]["name"] = "inspect"; }),
       "Namespaced tool selection was lost"},
      {"reply item without namespace", editing_reply([](std::string body) {
         // The reply is assumed to parse; the first output item loses its namespace.
         Json parsed = *platform::parse_json(body);
         parsed["output"][0].erase("namespace");
         return platform::to_compact(parsed);
       }),
       "Tool reply lost namespace"},
      {"replay drops the tool message", editing_conversion([](const Json& body, Json& chat) {
         // Requests with fewer than two input items pass unedited, so only the longer, replayed
         // request loses its tool-role messages.
         if (body["input"].size() < 2) return;
         Json kept = Json::array();
         for (const Json& message : chat["messages"]) {
           if (message.value("role", "") != "tool") kept.push_back(message);
         }
         chat["messages"] = kept;
       }),
       "Tool output identity or content lost on replay"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    EXPECT_EQ(check_responses_tool_roundtrip_with(row.operations), row.text);
  }
}

TEST(ClientContractResponses, OtherChecksFailWithTheirTextWhenOneStepIsBroken) {
  // Requiring both input and patch breaks the custom tool's raw-input schema, which the check must
  // notice.
  EXPECT_EQ(check_custom_tool_schema_with(editing_conversion([](const Json&, Json& chat) {
              chat["tools"][0]["function"]["parameters"]["required"] = {"input", "patch"};
            })),
            "Custom tool raw-input schema, grammar or selection was lost");

  // Any body containing "partial" gets a response.completed event appended, which the check must
  // reject.
  EXPECT_EQ(check_responses_stream_and_failure_with(editing_reply([](std::string body) {
              if (body.find("partial") != std::string::npos)
                body += "event: response.completed\n\n";
              return body;
            })),
            "Responses stream completion/failure semantics changed");
  // One byte over the 1'048'576-byte limit. The check fails with the reader's over-limit error and
  // does not judge the content.
  EXPECT_EQ(check_responses_stream_and_failure_with(
                editing_reply([](std::string) { return std::string(1'048'577, 'x'); })),
            platform::kBodyOverLimitError);
  // A body at the limit is read; it then fails only on what it says.
  EXPECT_EQ(check_responses_stream_and_failure_with(
                editing_reply([](std::string) { return std::string(1'048'576, 'x'); })),
            "Responses stream completion/failure semantics changed");
  // A two-byte body the parser rejects as an incomplete UTF-8 sequence; that parse error text
  // becomes the check's result.
  EXPECT_EQ(check_responses_stream_and_failure_with(
                editing_reply([](std::string) { return std::string("\xe6\x97"); })),
            "incomplete utf-8 byte sequence from index 0");

  // A conversion that accepts a reasoning-first history, returning an empty chat request and no
  // tools, where it should reject it.
  ResponsesOperations accepting_reasoning = real_responses_operations();
  accepting_reasoning.responses_request_to_chat = [](const Json& body) -> Conversion {
    if (body["input"][0]["type"] == "reasoning") return std::pair{Json::object(), ToolWireMap()};
    return real_responses_operations().responses_request_to_chat(body);
  };
  EXPECT_EQ(check_unsupported_history_rejection_with(accepting_reasoning),
            "Unrepresentable history was silently accepted");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::client_contract
