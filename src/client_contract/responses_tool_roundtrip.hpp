// The client contract's Responses tool round trip: what it looks for in the converted messages.
#pragma once

#include "platform/json.hpp"

namespace pellorin::client_contract {

// Some message is the contract's tool result fixture: "tool_call_id" "c" with "content"
// "Verified result".
bool find_tool_result_fixture(const platform::Json::array_t& messages);

}  // namespace pellorin::client_contract
