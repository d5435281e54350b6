// A registry of one compatible profile ("compat", its key from DISPATCH_KEY_A, unpaced) and one
// chat model "m" on it, for tests that call the route table in process against a FakeUpstream.
#pragma once

#include <string_view>

namespace pellorin::testing {

inline constexpr std::string_view kCompatRegistry = R"({
  "requests_per_minute": 38,
  "active_profile": "compat",
  "profiles": {
    "compat": {"provider": "compatible", "base_url": "{UPSTREAM}/v1",
               "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0}
  },
  "models": {"m": {"connection_profile": "compat", "kind": "chat"}}
})";

}  // namespace pellorin::testing
