/*
 * Validates "api_key_store" references, which tie a profile to an OS credential entry, and makes
 * sure a credential only goes to the origin it was bound to. A reference is read into a Binding
 * from an object or a three-string array. Its fields are checked: entry form, known provider, and
 * a canonical origin. It is then compared with the profile's provider and with the endpoint or
 * destination in use. Any disagreement fails outright, with no other credential tried.
 * canonical_origin and check_provider_endpoint supply the shared origin rules for both the
 * load-time and the destination checks.
 */
#include "credential_store/bindings.hpp"

#include "platform/error_text.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"

namespace pellorin::credential_store {
namespace {

using platform::Json;

constexpr std::string_view kEntryPrefix = "twcred_";
constexpr std::size_t kEntryHexDigits = 32;
constexpr std::size_t kMaxOriginBytes = 512;

constexpr std::string_view kEntryMessage =
    "Credential entry must be twcred_ followed by 32 lowercase hexadecimal characters";
constexpr std::string_view kProviderMessage =
    "Credential provider must match the native connection provider";
constexpr std::string_view kOriginParseMessage = "Invalid credential provider origin";
constexpr std::string_view kOriginFormMessage =
    "Credential provider origin must be canonical scheme://host[:port], without a path";
constexpr std::string_view kEndpointParseMessage = "Invalid credential provider endpoint";
constexpr std::string_view kEndpointRuleMessage =
    "Credential provider requires HTTPS or loopback HTTP without credentials/query/fragment";
constexpr std::string_view kReferenceMessage = "Invalid api_key_store reference";
constexpr std::string_view kAuthModeMessage =
    "A credential-store profile requires authenticated routing";
constexpr std::string_view kMismatchMessage =
    "Credential binding does not match the selected provider endpoint; no credential fallback";
constexpr std::string_view kDestinationParseMessage = "Invalid provider destination";
constexpr std::string_view kDestinationMessage =
    "OS credential cannot be sent to a different provider origin";

using platform::fail;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The length check comes first, so the substring has exactly 32 characters. Uppercase hex digits
// fail.
bool is_valid_entry(std::string_view entry) {
  if (entry.size() != kEntryPrefix.size() + kEntryHexDigits) return false;
  if (!entry.starts_with(kEntryPrefix)) return false;
  for (char c : entry.substr(kEntryPrefix.size())) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::string canonical_origin(const platform::Url& url) {
  std::string origin = url.scheme + "://" + url.host;
  if (url.port) {
    origin += ':';
    origin += std::to_string(*url.port);
  }
  return origin;
}

}  // namespace

// The object form needs exactly three members, and all three named keys must hold strings, so any
// extra key fails. The array form is positional: entry, provider id, origin. Every other JSON type
// gives nullopt.
std::optional<Binding> read_binding(const Json& value) {
  if (value.is_object()) {
    if (value.size() != 3) return std::nullopt;
    auto entry = platform::string_member(value, "entry");
    auto provider = platform::string_member(value, "provider_id");
    auto origin = platform::string_member(value, "provider_origin");
    if (!entry || !provider || !origin) return std::nullopt;
    return Binding{std::string(*entry), std::string(*provider), std::string(*origin)};
  }
  if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    for (const Json& element : value) {
      if (!element.is_string()) return std::nullopt;
    }
    return Binding{value[0].get<std::string>(), value[1].get<std::string>(),
                   value[2].get<std::string>()};
  }
  return std::nullopt;
}

std::expected<std::string, std::string> check_provider_endpoint(std::string_view endpoint) {
  auto url = platform::parse_url(endpoint);
  if (!url) return fail(kEndpointParseMessage);
  bool allowed = !url->host.empty() && url->user.empty() && url->password.empty() && !url->query &&
                 !url->fragment &&
                 (url->scheme == "https" || (url->scheme == "http" && is_loopback_host(url->host)));
  if (!allowed) return fail(kEndpointRuleMessage);
  return canonical_origin(*url);
}

std::expected<void, std::string> check_provider_binding(const Binding& binding) {
  if (!is_valid_entry(binding.entry)) return fail(kEntryMessage);
  const std::string& provider = binding.provider_id;
  if (provider != "openrouter" && provider != "compatible" && provider != "nvidia") {
    return fail(kProviderMessage);
  }
  auto url = platform::parse_url(binding.provider_origin);
  if (!url) return fail(kOriginParseMessage);
  if (binding.provider_origin.size() > kMaxOriginBytes || url->path != "/") {
    return fail(kOriginFormMessage);
  }
  auto origin = check_provider_endpoint(binding.provider_origin);
  if (!origin) return std::unexpected(std::move(origin.error()));
  if (*origin != binding.provider_origin) return fail(kOriginFormMessage);
  return {};
}

// With no reference this succeeds with an empty optional, meaning the profile uses no stored
// credential. Otherwise auth_mode "none" is rejected, and the binding's provider must equal
// provider_name with the endpoint's origin equal to the binding's. Any other outcome gives the
// mismatch message, except that an endpoint failing its own rules reports that error.
std::expected<std::optional<Binding>, std::string> parse_profile_binding(
    const Json& profile, std::string_view provider_name, std::string_view endpoint) {
  const Json* reference = platform::find_member(profile, "api_key_store");
  if (reference == nullptr) return std::optional<Binding>();
  std::optional<Binding> binding = read_binding(*reference);
  if (!binding) return fail(kReferenceMessage);
  if (auto checked = check_provider_binding(*binding); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (platform::is_string_equal_to(platform::find_member(profile, "auth_mode"), "none")) {
    return fail(kAuthModeMessage);
  }
  if (binding->provider_id == provider_name) {
    auto origin = check_provider_endpoint(endpoint);
    if (!origin) return std::unexpected(std::move(origin.error()));
    if (*origin == binding->provider_origin) return binding;
  }
  return fail(kMismatchMessage);
}

std::expected<void, std::string> check_binding_destination(const Json& profile,
                                                           std::string_view provider_name,
                                                           std::string_view destination) {
  const Json* reference = platform::find_member(profile, "api_key_store");
  if (reference == nullptr) return {};
  return check_reference_destination(*reference, provider_name, destination);
}

std::expected<void, std::string> check_reference_destination(const Json& reference,
                                                             std::string_view provider_name,
                                                             std::string_view destination) {
  std::optional<Binding> read = read_binding(reference);
  if (!read) return fail(kReferenceMessage);
  const Binding& binding = *read;
  if (auto checked = check_provider_binding(binding); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto url = platform::parse_url(destination);
  if (!url) return fail(kDestinationParseMessage);
  if (binding.provider_id == provider_name && canonical_origin(*url) == binding.provider_origin) {
    return {};
  }
  return fail(kDestinationMessage);
}

// openrouter and nvidia always get their fixed base URLs, whatever fallback is passed. Every other
// provider name gets the fallback copied back.
std::string default_base_url(std::string_view provider_name, std::string_view fallback) {
  if (provider_name == "openrouter") return std::string(kOpenRouterBaseUrl);
  if (provider_name == "nvidia") return std::string(kNvidiaBaseUrl);
  return std::string(fallback);
}

}  // namespace pellorin::credential_store
