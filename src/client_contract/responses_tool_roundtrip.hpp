// The client contract's Responses tool round trip: a namespaced tool survives the request
// conversion, the reply conversion and the replay of its call with its output.
//
// The Responses checks take the adapter's conversions as a ResponsesOperations, so a test can break
// one of them and see the check fail; the checks without arguments pass the real ones.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "client_contract/entries.hpp"
#include "platform/cancel_token.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "responses_protocol/tool_wire_map.hpp"

namespace pellorin::client_contract {

// The most the checks read of a converted reply body.
inline constexpr std::size_t kConvertedBodyLimit = 1'048'576;

struct ResponsesOperations {
  // Never a replay key.
  std::function<std::expected<std::pair<platform::Json, responses_protocol::ToolWireMap>,
                              std::string>(const platform::Json& body)>
      responses_request_to_chat;
  // Never a replay key.
  std::function<platform::HttpReply(platform::HttpReply reply, std::string model,
                                    responses_protocol::ToolWireMap tools, bool stream,
                                    const platform::CancelToken& cancel)>
      adapt_router_reply;
};

const ResponsesOperations& real_responses_operations();

// Some message is the contract's tool result fixture: "tool_call_id" "c" with "content"
// "Verified result".
bool find_tool_result_fixture(const platform::Json::array_t& messages);

// responses_tool_roundtrip.
CheckOutcome check_responses_tool_roundtrip();
CheckOutcome check_responses_tool_roundtrip_with(const ResponsesOperations& operations);

}  // namespace pellorin::client_contract
