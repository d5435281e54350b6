/*
 * Validates what a connection profile names as its upstream. For a Compatible profile, the base
 * URL is parsed and must be HTTPS, or HTTP to one of three literal local hosts, with no user,
 * password, query or fragment. The auth mode and protocol name are then checked, and the
 * configured URL text comes back without trailing slashes. Additional header names are checked
 * against the HTTP token characters and lower-cased before the comparison with protocol-owned
 * headers, so a mixed-case spelling cannot get past that list. Each failure returns its message
 * text in the unexpected branch.
 */
#include "config/endpoint_rules.hpp"

#include <array>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "provider_protocols/protocol_names.hpp"

namespace pellorin::config {
namespace {

using platform::Json;

// One message for every URL-shape failure, whichever condition broke.
constexpr std::string_view kUrlRuleMessage =
    "Provider URL requires HTTPS or local HTTP, without credentials, query or fragment";

// Only these exact host texts count as local: other loopback addresses and names that resolve
// to loopback are treated as remote, so they need HTTPS and a credential.
bool is_local_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// HTTP field-name token characters: ASCII letters, digits and the fifteen listed symbols. Spaces,
// colons, control bytes and bytes above 127 fail.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// The upstream protocol layer writes these itself; a profile must not override them.
constexpr std::array<std::string_view, 9> kProtocolOwnedHeaders = {
    "host",          "cookie",         "x-api-key",      "connection",        "content-type",
    "authorization", "content-length", "x-goog-api-key", "transfer-encoding",
};

}  // namespace

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Both comparisons must fail, so only the two listed words count as known.
bool is_unknown_auth_mode(const Json& value) {
  return !platform::is_string_equal_to(&value, "bearer") &&
         !platform::is_string_equal_to(&value, "none");
}

std::expected<std::string, std::string> validate_endpoint(const Json& profile, ProviderKind kind) {
  // Other kinds reach fixed endpoints, so success carries an empty text with no URL to store.
  if (kind != ProviderKind::kCompatible) return std::string();

  auto base_url = platform::string_member(profile, "base_url");
  if (!base_url) return std::unexpected("Compatible endpoint requires base_url");
  auto url = platform::parse_url(*base_url);
  if (!url) return std::unexpected("Invalid provider base URL");

  bool local = is_local_host(url->host);
  bool url_allowed = !url->host.empty() && url->user.empty() && url->password.empty() &&
                     !url->query && !url->fragment &&
                     (url->scheme == "https" || (url->scheme == "http" && local));
  if (!url_allowed) return std::unexpected(std::string(kUrlRuleMessage));

  const Json* auth_mode = platform::find_member(profile, "auth_mode");
  // A missing auth_mode leaves the pointer null, which matches neither word. It is neither refused
  // here nor checked as unknown below.
  if (platform::is_string_equal_to(auth_mode, "none") && !local) {
    return std::unexpected("Credential-free endpoints must be local");
  }
  // A missing or non-string protocol falls back to chat_completions. The parser's own error text
  // is passed through unchanged.
  std::string_view protocol =
      platform::string_member(profile, "protocol").value_or("chat_completions");
  if (auto parsed = provider_protocols::parse_protocol_name(protocol); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  if (auth_mode != nullptr && is_unknown_auth_mode(*auth_mode)) {
    return std::unexpected("Unsupported endpoint authentication mode");
  }
  return std::string(trim_trailing_slashes(*base_url));
}

std::expected<std::string, std::string> check_additional_header(std::string_view name) {
  if (name.empty()) return std::unexpected("Invalid additional header name");
  std::string lowered;
  lowered.reserve(name.size());
  // One bad byte anywhere rejects the whole name, even after earlier bytes have already been
  // lowered.
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (!is_token_char(byte)) return std::unexpected("Invalid additional header name");
    lowered.push_back(platform::ascii_lower(c));
  }
  // The comparison runs on the lowered text, so "Authorization" and "AUTHORIZATION" are both
  // refused.
  for (std::string_view owned : kProtocolOwnedHeaders) {
    if (lowered == owned) {
      return std::unexpected(
          "Authentication and transport headers are owned by the selected protocol");
    }
  }
  return lowered;
}

}  // namespace pellorin::config
