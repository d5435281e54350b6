#include "main/observe/provider_observations.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "config/provider_kind.hpp"
#include "config/registry.hpp"
#include "main/state/last_provider_error.hpp"
#include "model_rotation/health_transitions.hpp"
#include "scheduler/routing_settings.hpp"

namespace pellorin::main {
namespace {

using platform::Json;

// Model health follows NVIDIA chat traffic only: other providers and operations (token counts,
// the native Messages and Responses paths, media) fail for reasons that say nothing about the
// model's standing in rotation.
bool tracks_model_health(const config::ProfileConnection& connection,
                         const scheduler::Operation& operation) {
  return operation.kind == scheduler::OperationKind::kChat &&
         connection.provider_kind == config::ProviderKind::kNvidia;
}

// The observation's HTTP status, only when it is a JSON integer that is not negative and fits a
// status: 404.0, "404" or 65940 (which would wrap to 404) must never retire or back off a model.
std::optional<std::uint16_t> observed_http_status(const Json::object_t& observation) {
  auto found = observation.find("http_status");
  if (found == observation.end()) return std::nullopt;
  const Json& value = found->second;
  std::uint64_t status = 0;
  if (value.is_number_unsigned()) {
    status = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    status = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (status > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(status);
}

// Read afresh for every failure so that an edit of the registry applies to the next backoff.
std::uint64_t cooldown_seconds(config::ConfigState& config, const platform::CancelToken& cancel) {
  auto snapshot = config::reload_snapshot_if_changed(config, cancel);
  return snapshot ? (*snapshot)->view.routing().model_rotation.cooldown_seconds
                  : config::ModelRotationSettings{}.cooldown_seconds;
}

// The members that say whose traffic an observation is about; a success clears only a failure
// whose identity is the same, member for member.
using Identity = std::array<std::pair<std::string_view, std::string_view>, 5>;

Identity identity_of(const config::ProfileConnection& connection, std::string_view model,
                     std::string_view operation) {
  return {{{"provider", config::provider_kind_name(connection.provider_kind)},
           {"account_id", connection.account_id},
           {"connection_profile", connection.profile_name},
           {"model", model},
           {"operation", operation}}};
}

bool is_cleared_by(const LastProviderError& slot, platform::MonotonicTime reply_at,
                   const Identity& identity) {
  if (!slot.record || !slot.recorded_at || *slot.recorded_at > reply_at) return false;
  return std::ranges::all_of(identity, [&](const auto& member) {
    return platform::is_string_equal_to(platform::find_member(*slot.record, member.first),
                                        member.second);
  });
}

// The Unix milliseconds of a monotonic instant in the past.
std::uint64_t unix_ms_at(platform::MonotonicTime at, const platform::Clock& clock) {
  const auto elapsed = std::max(clock.monotonic_now() - at, platform::MonotonicTime::duration{});
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  const std::uint64_t now_ms = clock.unix_ms();
  return now_ms > elapsed_ms ? now_ms - elapsed_ms : 0;
}

}  // namespace

std::expected<Json, platform::Cancelled> record_provider_failure(
    Json::object_t observation, RouterState& state, const config::ProfileConnection& connection,
    std::string_view model, const scheduler::Operation& operation,
    const platform::CancelToken& cancel, const platform::Clock& clock) {
  if (tracks_model_health(connection, operation)) {
    if (auto status = observed_http_status(observation)) {
      // A failed write is kept in the store's persistence_error for the status block; the
      // transition stands in memory either way.
      static_cast<void>(model_rotation::mark_model_failure(
          *state.recovery, model, cooldown_seconds(*state.config, cancel), *status, clock));
    }
  }
  const std::string label = scheduler::operation_label(operation);
  for (const auto& [key, value] : identity_of(connection, model, label)) {
    observation.insert_or_assign(std::string(key), Json(value));
  }
  // The recovery state lock is released by now: no path holds it and the slot lock together.
  auto slot = state.last_provider_error.lock(cancel);
  if (!slot) return std::unexpected(slot.error());
  return stamp_recorded_at(std::move(observation), **slot, clock);
}

void record_provider_success(platform::MonotonicTime reply_at, RouterState& state,
                             const config::ProfileConnection& connection, std::string_view model,
                             const scheduler::Operation& operation,
                             const platform::CancelToken& cancel, const platform::Clock& clock) {
  if (tracks_model_health(connection, operation)) {
    static_cast<void>(model_rotation::mark_model_healthy(
        *state.recovery, model, unix_ms_at(reply_at, clock), /*complete=*/true, clock));
  }
  const std::string label = scheduler::operation_label(operation);
  const Identity identity = identity_of(connection, model, label);
  auto slot = state.last_provider_error.lock(cancel);
  if (!slot) return;
  if (is_cleared_by(**slot, reply_at, identity)) **slot = LastProviderError{};
}

}  // namespace pellorin::main
