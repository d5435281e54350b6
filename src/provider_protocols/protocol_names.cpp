/*
 * Maps a protocol name to its ProviderProtocol by exact, case-sensitive comparison with four fixed
 * names; any other text returns an error message that ends with the name as given.
 */
#include "provider_protocols/protocol_names.hpp"

namespace pellorin::provider_protocols {

std::expected<ProviderProtocol, std::string> parse_protocol_name(std::string_view name) {
  if (name == "chat_completions") return ProviderProtocol::kChatCompletions;
  if (name == "responses") return ProviderProtocol::kResponses;
  if (name == "anthropic") return ProviderProtocol::kAnthropic;
  if (name == "gemini") return ProviderProtocol::kGemini;
  std::string message = "Unknown provider protocol: ";
  message.append(name);
  return std::unexpected(std::move(message));
}

}  // namespace pellorin::provider_protocols
