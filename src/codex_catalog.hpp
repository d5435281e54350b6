// The catalog the Codex client reads: the registry's chat models in that client's own
// model-metadata vocabulary, each with the connection profile that serves it. Built from the
// registry alone on every request; no provider is asked, and the document says so.
#pragma once

#include <string_view>

#include "platform/json.hpp"

namespace pellorin::codex_catalog {

inline constexpr std::string_view kEntryDescription =
    "Configured Tarnwick route; provider availability is checked when used.";
inline constexpr std::string_view kToggleLevelDescription =
    "Thinking enabled (model exposes an on/off control, not graded effort)";

// The instructions every entry carries: codex_base_instructions.md, turned into this constant
// when the router is built, each of its line breaks written as "\r\r\n" as the client's own
// default instructions are. Defined in the generated source.
extern const std::string_view kBaseInstructions;

// {"availability": "not-probed", "models": [...], "routes": {...}, "source": "configured"} for the
// registry document `registry`. Never fails: a missing or mistyped member only leaves models or
// fields out.
platform::Json build_codex_catalog(const platform::Json& registry);

}  // namespace pellorin::codex_catalog
