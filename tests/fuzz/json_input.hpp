// The input layout the JSON fuzz targets share: one selector byte, then JSON text read with a
// nesting limit far above the server's so that deep values reach the code; and the replay key
// their envelopes are sealed and opened with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"

namespace pellorin::fuzz {

// The JSON after the selector byte, or nothing when the input holds no valid JSON there.
inline std::optional<platform::Json> json_after_selector(const std::uint8_t* data,
                                                         std::size_t size) {
  if (size < 1) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto value = platform::parse_json(text, {.max_depth = 4096});
  if (!value) return std::nullopt;
  return std::move(*value);
}

inline const responses_protocol::ReplayKey& fuzz_replay_key() {
  static const responses_protocol::ReplayKey key = responses_protocol::derive_replay_key(
      "router", "sk-fuzz", {"compatible", "chat_completions", "u", "p", "m"});
  return key;
}

}  // namespace pellorin::fuzz
