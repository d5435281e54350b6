// Credential-store references in connection profiles: the form of a binding and its match with
// the profile's provider and endpoint.
//
// A key kept in the operating system's credential store is bound to one provider kind and one
// endpoint origin, so a registry edit can never redirect it to another server. These checks are
// pure; reading the stored key lives with the credential store itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::credential_store {

// The reference a profile keeps under "api_key_store".
struct Binding {
  std::string entry;            // "twcred_" and 32 lower-case hexadecimal characters
  std::string provider_id;      // "nvidia", "openrouter" or "compatible"
  std::string provider_origin;  // canonical scheme://host[:port]
};

// NVIDIA's integrate API and OpenRouter's API: the fixed destinations of those provider kinds.
inline constexpr std::string_view kNvidiaBaseUrl = "https://integrate.api.nvidia.com/v1";
inline constexpr std::string_view kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";
// NVIDIA's second API, which serves the OCR and Cosmos models, and the NVCF base whose
// "/v2/nvcf/pexec/status/" path reports asynchronous invocations.
inline constexpr std::string_view kNvidiaSecondApiBaseUrl = "https://ai.api.nvidia.com/v1";
inline constexpr std::string_view kNvcfStatusBaseUrl = "https://api.nvcf.nvidia.com";
// NVIDIA's NVCF gRPC endpoint, the destination of audio enhancement. Its origin differs from the
// integrate API's, so a key bound to "nvidia" never reaches it.
inline constexpr std::string_view kNvcfGrpcUrl = "https://grpc.nvcf.nvidia.com:443";

// The serialised binding: an object with exactly the keys "entry", "provider_id" and
// "provider_origin", each a string, or an array of the three strings in that order. nullopt for
// any other value; the form of the texts is check_provider_binding's job.
std::optional<Binding> read_binding(const platform::Json& value);

// The binding by itself: entry form, provider id, canonical origin.
std::expected<void, std::string> check_provider_binding(const Binding& binding);

// HTTPS, or HTTP to a loopback host, with no credentials, query or fragment; returns the
// endpoint's canonical origin.
std::expected<std::string, std::string> check_provider_endpoint(std::string_view endpoint);

// nullopt when the profile has no "api_key_store"; otherwise the binding, which must match the
// provider name exactly and the origin of `endpoint`.
std::expected<std::optional<Binding>, std::string> parse_profile_binding(
    const platform::Json& profile, std::string_view provider_name, std::string_view endpoint);

// The last check before a bound key leaves the router: success when the profile has no
// "api_key_store" (or is not an object), or when the binding was made for `provider_name` and
// the origin of `destination` (scheme, host and effective port only).
std::expected<void, std::string> check_binding_destination(const platform::Json& profile,
                                                           std::string_view provider_name,
                                                           std::string_view destination);

// The same for the profile's "api_key_store" value itself.
std::expected<void, std::string> check_reference_destination(const platform::Json& reference,
                                                             std::string_view provider_name,
                                                             std::string_view destination);

// The fixed base URL of "nvidia" and "openrouter"; `fallback` for any other name.
std::string default_base_url(std::string_view provider_name, std::string_view fallback);

}  // namespace pellorin::credential_store
