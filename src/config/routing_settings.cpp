/*
 * Reads routing choices straight from the registry document: the admission mode per provider kind,
 * the router's queue capacity and a model's connection profile. route_admission_mode builds on
 * admission_mode_for_provider, adding an unlimited mode for a Compatible profile whose effective
 * requests per minute is 0.
 */
#include "config/routing_settings.hpp"

#include "config/json_access.hpp"
#include "config/pacing_limit.hpp"

namespace pellorin::main {
namespace {

using config::detail::member;
using config::detail::string_member;
using platform::Json;

constexpr std::uint64_t kDefaultQueueCapacity = 1024;

}  // namespace

AdmissionMode admission_mode_for_provider(const Json& registry, config::ProviderKind kind) {
  // Only NVIDIA reads "routing"."admission_mode"; a missing, non-string or unrecognised value
  // gives kPaced.
  if (kind != config::ProviderKind::kNvidia) return AdmissionMode::kPaced;
  const Json* routing = member(registry, "routing");
  const Json* mode = routing == nullptr ? nullptr : member(*routing, "admission_mode");
  if (config::detail::is_string_equal_to(mode, "adaptive")) return AdmissionMode::kAdaptive;
  if (config::detail::is_string_equal_to(mode, "responsive")) return AdmissionMode::kResponsive;
  return AdmissionMode::kPaced;
}

AdmissionMode route_admission_mode(const Json& registry, config::ProviderKind kind,
                                   std::string_view profile_name) {
  // A Compatible profile at 0 requests per minute skips pacing entirely; at 40 it falls through
  // and, not being NVIDIA, is paced.
  if (kind == config::ProviderKind::kCompatible &&
      config::effective_requests_per_minute(registry, profile_name, kind) == 0) {
    return AdmissionMode::kUnlimited;
  }
  return admission_mode_for_provider(registry, kind);
}

std::uint64_t configured_queue_capacity(const Json& registry) {
  const Json* router = member(registry, "router");
  const Json* capacity = router == nullptr ? nullptr : member(*router, "queue_capacity");
  // A missing "router", a missing "queue_capacity" or a value as_unsigned rejects gives 1024.
  return config::detail::as_unsigned(capacity).value_or(kDefaultQueueCapacity);
}

std::optional<std::string_view> model_connection_profile(const Json& registry,
                                                         std::string_view model) {
  const Json* models = member(registry, "models");
  if (models == nullptr || !models->is_object()) return std::nullopt;
  // An exact name wins even when its entry lacks a string "connection_profile": the result is then
  // empty and aliases are not searched.
  if (const Json* entry = member(*models, model); entry != nullptr) {
    return string_member(*entry, "connection_profile");
  }
  // The first entry in iteration order whose "harness"."alias" equals the name decides.
  for (const auto& [name, entry] : models->items()) {
    const Json* harness = member(entry, "harness");
    const Json* alias = harness == nullptr ? nullptr : member(*harness, "alias");
    if (config::detail::is_string_equal_to(alias, model)) {
      return string_member(entry, "connection_profile");
    }
  }
  return std::nullopt;
}

}  // namespace pellorin::main
