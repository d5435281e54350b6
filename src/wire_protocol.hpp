// The upstream wire protocols a connection profile can speak, and their configuration names. A
// vocabulary of its own below both the protocol code and the chat dialects, which check a
// profile's protocol before any protocol code runs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pellorin::wire_protocol {

// Stored as one byte in a profile connection; the numbers are the switch order everywhere.
enum class ProviderProtocol : std::uint8_t {
  kChatCompletions = 0,
  kResponses = 1,
  kAnthropic = 2,
  kGemini = 3,
};

// Exact, case-sensitive match of "chat_completions", "responses", "anthropic" or "gemini";
// anything else fails with "Unknown provider protocol: " and the text verbatim.
std::expected<ProviderProtocol, std::string> parse_protocol_name(std::string_view name);

// The protocol's name as the registry writes it.
std::string_view protocol_name(ProviderProtocol protocol);

}  // namespace pellorin::wire_protocol
