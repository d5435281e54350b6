// A registry for the Codex catalog: a chat model with graded reasoning on the NVIDIA profile, an
// embedding model the catalog leaves out, and a model of the active OpenRouter profile.
#pragma once

#include <string_view>

namespace pellorin::testing {

inline constexpr std::string_view kCodexRegistry = R"({
    "requests_per_minute": 30, "active_profile": "or",
    "profiles": {"or": {"provider": "openrouter"}, "default": {"api_key_env": "NV_KEY"}},
    "models": {
      "m1": {"harness": {"name": "Model One"}, "context": 131072, "output": 8192, "vision": true,
             "provider_limits": {"reasoning_efforts": ["high", "bogus", "low", "high"]},
             "options": {"reasoning_effort": "low"}},
      "e1": {"kind": "embedding"},
      "x": {"connection_profile": "or"}
    }})";

}  // namespace pellorin::testing
