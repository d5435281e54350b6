/*
 * Works out a profile's local requests-per-minute limit from the registry's profiles. The
 * profile's own declared value is used when it has one. Without it, the default depends on the
 * kind and host: a local Compatible profile gets 0, and others get the registry-wide value or
 * kGeneralDefault. Except for OpenRouter, the result is then folded with the declared limits of
 * every profile that shares the same kind and account, and for Compatible the same base_url.
 */
#include "config/pacing_limit.hpp"

#include <algorithm>
#include <optional>

#include "platform/json.hpp"
#include "platform/url.hpp"

namespace pellorin::config {
namespace {

using platform::as_unsigned;
using platform::find_member;
using platform::Json;

// Fallbacks used when nothing is declared; 0 means no local pacing.
constexpr std::uint64_t kOpenRouterDefault = 20;
constexpr std::uint64_t kGeneralDefault = 38;
constexpr std::uint64_t kLocalCompatibleDefault = 0;

// A null profile or missing base_url leaves the text empty. Only these literal host forms count as
// local, with the IPv6 loopback accepted both bracketed and bare.
bool has_local_host(const Json* profile) {
  std::string_view text;
  if (profile != nullptr) text = platform::string_member(*profile, "base_url").value_or("");
  auto url = platform::parse_url(text);
  if (!url) return false;
  return url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]" ||
         url->host == "::1";
}

// Absent when the profile is null or has no string "account_id"; two profiles without an account
// compare equal and so share a quota.
std::optional<std::string_view> account_of(const Json* profile) {
  if (profile == nullptr) return std::nullopt;
  return platform::string_member(*profile, "account_id");
}

// Two absent values are equal; present ones compare as JSON values, kind for kind.
bool same_base_url(const Json* a, const Json* b) {
  const Json* url_a = a == nullptr ? nullptr : find_member(*a, "base_url");
  const Json* url_b = b == nullptr ? nullptr : find_member(*b, "base_url");
  // One present and one absent base_url are unequal.
  if (url_a == nullptr || url_b == nullptr) return url_a == url_b;
  return platform::json_equal(*url_a, *url_b);
}

}  // namespace

std::uint64_t effective_requests_per_minute(const Json& registry, std::string_view profile_name,
                                            ProviderKind kind) {
  const Json* profiles = find_member(registry, "profiles");
  const Json* own_profile = profiles == nullptr ? nullptr : find_member(*profiles, profile_name);
  std::optional<std::uint64_t> own =
      own_profile == nullptr ? std::nullopt
                             : as_unsigned(find_member(*own_profile, "requests_per_minute"));

  // OpenRouter returns before the fold, so its limit is never shared with other profiles.
  if (kind == ProviderKind::kOpenRouter) return own.value_or(kOpenRouterDefault);
  if (!own) {
    // Fallback order: the profile's own value, then 0 for a local Compatible profile, then the
    // registry's "requests_per_minute", then kGeneralDefault.
    if (kind == ProviderKind::kCompatible && has_local_host(own_profile)) {
      own = kLocalCompatibleDefault;
    } else {
      own = as_unsigned(find_member(registry, "requests_per_minute")).value_or(kGeneralDefault);
    }
  }

  std::uint64_t running = *own;
  if (profiles == nullptr || !profiles->is_object()) return running;
  const auto own_account = account_of(own_profile);
  // The profile itself is among the peers. With the registry-wide default of 38 running and peers
  // declaring 50 then 30, the limit goes 38, then 38, then 30.
  for (const auto& [name, other] : profiles->items()) {
    auto other_kind = parse_provider_kind(other);
    if (!other_kind || *other_kind != kind) continue;
    if (account_of(&other) != own_account) continue;
    if (kind == ProviderKind::kCompatible && !same_base_url(own_profile, &other)) continue;
    auto declared = as_unsigned(find_member(other, "requests_per_minute"));
    if (!declared) continue;
    // A running 0 takes the next declared value, while a declared 0 lowers a positive running
    // limit to 0: the fold depends on the order of the names, which is fixed (byte order).
    running = running == 0 ? *declared : std::min(*declared, running);
  }
  return running;
}

}  // namespace pellorin::config
