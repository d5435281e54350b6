/*
 * Converts between the four provider protocols and their configuration names, one direction each.
 */
#include "wire_protocol.hpp"

namespace pellorin::wire_protocol {

std::expected<ProviderProtocol, std::string> parse_protocol_name(std::string_view name) {
  if (name == "chat_completions") return ProviderProtocol::kChatCompletions;
  if (name == "responses") return ProviderProtocol::kResponses;
  if (name == "anthropic") return ProviderProtocol::kAnthropic;
  if (name == "gemini") return ProviderProtocol::kGemini;
  std::string message = "Unknown provider protocol: ";
  message.append(name);
  return std::unexpected(std::move(message));
}

std::string_view protocol_name(ProviderProtocol protocol) {
  switch (protocol) {
    case ProviderProtocol::kChatCompletions:
      // Breaking to the shared final return also names any value outside the four enumerators
      // "chat_completions".
      break;
    case ProviderProtocol::kResponses:
      return "responses";
    case ProviderProtocol::kAnthropic:
      return "anthropic";
    case ProviderProtocol::kGemini:
      return "gemini";
  }
  return "chat_completions";
}

}  // namespace pellorin::wire_protocol
