// The gateway model alias that Claude clients send: "claude-nvidia-" and the real model name's
// bytes as three decimal digits each.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pellorin::main {

// The alias of `model`: "claude-nvidia-" and each of its bytes as three decimal digits, so the
// empty name gives the prefix alone.
std::string encode_gateway_model_alias(std::string_view model);

// The next byte of a gateway alias from the front of `digits` (which it consumes).
std::expected<std::uint8_t, std::string> next_alias_byte(std::string_view& digits);

// The real model name behind a "claude-nvidia-" alias; other names come back unchanged.
std::expected<std::string, std::string> decode_gateway_model_alias(std::string_view model);

}  // namespace pellorin::main
