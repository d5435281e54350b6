/*
 * Works out which chat dialect and output-token field a profile uses, reading its JSON members. A
 * member that is absent or of the wrong type counts as missing, because member returns null for
 * both and also for a profile that is not an object. resolve_profile_dialect uses an explicit
 * "chat_dialect" when there is one. Otherwise dialect_implied_by_endpoint checks the base URL of a
 * "compatible" profile. Any dialect other than standard must then pass require_chat_completions.
 */
#include "provider_protocols/chat_dialect.hpp"

#include <string_view>

#include "platform/url.hpp"
#include "provider_protocols/protocol_names.hpp"

namespace pellorin::chat_dialect {
namespace {

using platform::Json;

// The public endpoints whose dialect needs no configuration.
constexpr std::string_view kCerebrasHost = "api.cerebras.ai";
constexpr std::string_view kCerebrasPath = "/v1";
constexpr std::string_view kCohereHost = "api.cohere.ai";
constexpr std::string_view kCoherePath = "/compatibility/v1";

// Stripping slashes lets "/v1/" and "/v1//" match "/v1", but not "/v1/x".
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

ChatDialect dialect_implied_by_endpoint(const Json& profile) {
  const Json* provider = member(profile, "provider");
  if (provider == nullptr || !provider->is_string() || *provider != "compatible") {
    return ChatDialect::kStandard;
  }
  const Json* base_url = member(profile, "base_url");
  std::string_view text;
  if (base_url != nullptr && base_url->is_string()) {
    // A missing or non-string base_url leaves text empty, and that empty text still goes to
    // parse_url.
    text = base_url->get_ref<const std::string&>();
  }
  auto url = platform::parse_url(text);
  if (!url || url->scheme != "https") return ChatDialect::kStandard;
  std::string_view path = without_trailing_slashes(url->path);
  if (url->host == kCerebrasHost && path == kCerebrasPath) return ChatDialect::kCerebras;
  if (url->host == kCohereHost && path == kCoherePath) return ChatDialect::kCohere;
  return ChatDialect::kStandard;
}

// Cerebras and Cohere adapt chat-completions bodies; no other protocol can carry them.
std::expected<ChatDialect, std::string> require_chat_completions(const Json& profile,
                                                                 ChatDialect dialect) {
  const Json* protocol = member(profile, "protocol");
  // An absent or non-string "protocol" counts as chat_completions, so such a profile passes.
  std::string_view name = "chat_completions";
  if (protocol != nullptr && protocol->is_string()) {
    name = protocol->get_ref<const std::string&>();
  }
  auto parsed = provider_protocols::parse_protocol_name(name);
  // An unknown protocol name fails with the parser's own message, not the dialect message.
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (*parsed != provider_protocols::ProviderProtocol::kChatCompletions) {
    return std::unexpected("Selected chat dialect requires chat_completions protocol");
  }
  return dialect;
}

}  // namespace

std::expected<ChatDialect, std::string> resolve_profile_dialect(const Json& profile) {
  const Json* configured = member(profile, "chat_dialect");
  if (configured == nullptr) {
    ChatDialect implied = dialect_implied_by_endpoint(profile);
    // An implied standard dialect returns without reading "protocol", so this branch cannot fail
    // on it.
    if (implied == ChatDialect::kStandard) return implied;
    return require_chat_completions(profile, implied);
  }
  if (configured->is_string()) {
    const auto& name = configured->get_ref<const std::string&>();
    // An explicit "standard" never checks the protocol. A non-string value or an unknown name
    // falls through to the shared error below.
    if (name == "standard") return ChatDialect::kStandard;
    if (name == "cerebras") return require_chat_completions(profile, ChatDialect::kCerebras);
    if (name == "cohere") return require_chat_completions(profile, ChatDialect::kCohere);
  }
  return std::unexpected("chat_dialect must be standard, cerebras or cohere");
}

std::expected<OutputTokenField, std::string> parse_output_token_field(const Json& profile) {
  const Json* field = member(profile, "output_token_field");
  // A profile that is not an object also lands here, because member returns null for it.
  if (field == nullptr) return OutputTokenField::kPreserve;
  if (!field->is_string()) return std::unexpected("output_token_field must be a string");
  const auto& name = field->get_ref<const std::string&>();
  if (name == "preserve") return OutputTokenField::kPreserve;
  if (name == "max_tokens") return OutputTokenField::kMaxTokens;
  if (name == "max_completion_tokens") return OutputTokenField::kMaxCompletionTokens;
  return std::unexpected("Invalid output_token_field");
}

}  // namespace pellorin::chat_dialect
