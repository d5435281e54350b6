#include "main/routing_settings.hpp"

#include "config/pacing_limit.hpp"
#include "platform/json.hpp"

namespace pellorin::main {
namespace {

using platform::find_member;
using platform::Json;
using platform::string_member;

constexpr std::uint64_t kDefaultQueueCapacity = 1024;
constexpr std::uint64_t kDefaultCooldownSeconds = 90;
constexpr std::uint64_t kDefaultMaxModels = 3;

const Json* model_rotation_setting(const Json& registry, std::string_view name) {
  return find_member(
      platform::member_or_null(platform::member_or_null(registry, "routing"), "model_rotation"),
      name);
}

}  // namespace

AdmissionMode admission_mode_for_provider(const Json& registry, config::ProviderKind kind) {
  if (kind != config::ProviderKind::kNvidia) return AdmissionMode::kPaced;
  const Json* routing = find_member(registry, "routing");
  const Json* mode = routing == nullptr ? nullptr : find_member(*routing, "admission_mode");
  if (platform::is_string_equal_to(mode, "adaptive")) return AdmissionMode::kAdaptive;
  if (platform::is_string_equal_to(mode, "responsive")) return AdmissionMode::kResponsive;
  return AdmissionMode::kPaced;
}

AdmissionMode route_admission_mode(const Json& registry, config::ProviderKind kind,
                                   std::string_view profile_name) {
  if (kind == config::ProviderKind::kCompatible &&
      config::effective_requests_per_minute(registry, profile_name, kind) == 0) {
    return AdmissionMode::kUnlimited;
  }
  return admission_mode_for_provider(registry, kind);
}

std::uint64_t configured_queue_capacity(const Json& registry) {
  const Json* router = find_member(registry, "router");
  const Json* capacity = router == nullptr ? nullptr : find_member(*router, "queue_capacity");
  return platform::as_unsigned(capacity).value_or(kDefaultQueueCapacity);
}

std::uint64_t model_rotation_cooldown_seconds(const Json& registry) {
  return platform::as_unsigned(model_rotation_setting(registry, "cooldown_seconds"))
      .value_or(kDefaultCooldownSeconds);
}

std::uint64_t model_rotation_max_models(const Json& registry) {
  return platform::as_unsigned(model_rotation_setting(registry, "max_models"))
      .value_or(kDefaultMaxModels);
}

std::optional<std::string_view> model_connection_profile(const Json& registry,
                                                         std::string_view model) {
  const Json* models = find_member(registry, "models");
  if (models == nullptr || !models->is_object()) return std::nullopt;
  if (const Json* entry = find_member(*models, model); entry != nullptr) {
    return string_member(*entry, "connection_profile");
  }
  for (const auto& [name, entry] : models->items()) {
    const Json* harness = find_member(entry, "harness");
    const Json* alias = harness == nullptr ? nullptr : find_member(*harness, "alias");
    if (platform::is_string_equal_to(alias, model)) {
      return string_member(entry, "connection_profile");
    }
  }
  return std::nullopt;
}

}  // namespace pellorin::main
