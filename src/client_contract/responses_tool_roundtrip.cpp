#include "client_contract/responses_tool_roundtrip.hpp"

#include <algorithm>
#include <string_view>

namespace pellorin::client_contract {

using platform::Json;

using platform::is_string_equal_to;

bool find_tool_result_fixture(const Json::array_t& messages) {
  return std::ranges::any_of(messages, [](const Json& message) {
    return is_string_equal_to(platform::find_member(message, "tool_call_id"), "c") &&
           is_string_equal_to(platform::find_member(message, "content"), "Verified result");
  });
}

}  // namespace pellorin::client_contract
