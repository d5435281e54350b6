/*
 * Reads admission modes and queue capacity from a registry JSON document, falling back to defaults
 * instead of failing.
 */
#include "main/routing_settings.hpp"

#include "config/pacing_limit.hpp"
#include "platform/json.hpp"

namespace pellorin::main {
namespace {

using platform::find_member;
using platform::Json;
using platform::string_member;

constexpr std::uint64_t kDefaultQueueCapacity = 1024;
}  // namespace

AdmissionMode admission_mode_for_provider(const Json& registry, config::ProviderKind kind) {
  // Only NVIDIA consults the registry; OpenRouter and Compatible return Paced here.
  if (kind != config::ProviderKind::kNvidia) return AdmissionMode::kPaced;
  const Json* routing = find_member(registry, "routing");
  const Json* mode = routing == nullptr ? nullptr : find_member(*routing, "admission_mode");
  // A missing "routing" object, a missing mode, or a mode that is not one of these two strings all
  // end at Paced.
  if (platform::is_string_equal_to(mode, "adaptive")) return AdmissionMode::kAdaptive;
  if (platform::is_string_equal_to(mode, "responsive")) return AdmissionMode::kResponsive;
  return AdmissionMode::kPaced;
}

AdmissionMode route_admission_mode(const Json& registry, config::ProviderKind kind,
                                   std::string_view profile_name) {
  // Checked first because admission_mode_for_provider would give a Compatible connection Paced: a
  // profile at 0 requests per minute becomes Unlimited, and at 60 it becomes Paced.
  if (kind == config::ProviderKind::kCompatible &&
      config::effective_requests_per_minute(registry, profile_name, kind) == 0) {
    return AdmissionMode::kUnlimited;
  }
  return admission_mode_for_provider(registry, kind);
}

std::uint64_t configured_queue_capacity(const Json& registry) {
  const Json* router = find_member(registry, "router");
  const Json* capacity = router == nullptr ? nullptr : find_member(*router, "queue_capacity");
  // A missing "router" object, a missing key, or a value that is not unsigned all yield 1024.
  return platform::as_unsigned(capacity).value_or(kDefaultQueueCapacity);
}

}  // namespace pellorin::main
