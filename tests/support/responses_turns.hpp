// Responses requests that carry an earlier reply back, as an agent's next turn does.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::testing {

// The next turn for `model`: the reasoning item an earlier reply ended with, handed back as the
// client received it, then one user message.
inline std::string replay_turn(const platform::Json& reasoning, std::string_view model) {
  platform::Json body = platform::Json::object();
  body["model"] = model;
  body["input"] = platform::Json::array(
      {reasoning, platform::Json{{"type", "message"}, {"role", "user"}, {"content", "more"}}});
  return platform::to_compact(body);
}

}  // namespace pellorin::testing
