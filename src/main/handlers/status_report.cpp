/*
 * Assembles the status report for one connection profile. build_status_report loads the
 * configuration, picks the profile with select_status_profile and builds its connection with any
 * upstream key header. It then takes base_object as the report's starting object and adds the
 * account entries, load summaries, model rotation, telemetry, messages and discovery settings.
 * Last, it merges identity_block over the result. A cancellation during any lock or snapshot wait
 * becomes the request-cancelled reply, while configuration and account failures keep their own
 * replies.
 */
#include "main/handlers/status_report.hpp"

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/availability.hpp"
#include "config/pacing_limit.hpp"
#include "config/provider_kind.hpp"
#include "discovery/settings.hpp"
#include "failure/error_reply.hpp"
#include "main/attempt/error_mappers.hpp"
#include "main/handlers/model_availability.hpp"
#include "main/handlers/provider_load.hpp"
#include "main/handlers/status_accounts.hpp"
#include "main/request/request_config.hpp"
#include "main/request/request_context.hpp"
#include "messages/message_store.hpp"
#include "model_rotation/rotation_status.hpp"
#include "pacing/status_snapshot.hpp"
#include "platform/header_value.hpp"
#include "scheduler/account_state.hpp"
#include "scheduler/routing_settings.hpp"
#include "telemetry/summary.hpp"

namespace pellorin::main {
namespace {

using config::ProviderKind;
using platform::find_member;
using platform::Json;

// The paths reported as "capabilities" for every provider kind except OpenRouter, which gets
// kOpenRouterPaths instead.
constexpr std::array<std::string_view, 11> kServedPaths = {
    "/v1/chat/completions",
    "/v1/messages",
    "/v1/models",
    "/claude/v1/messages",
    "/claude/v1/models",
    "/v1/embeddings",
    "/v1/ranking",
    "/v1/cosmos/nvidia/cosmos3-nano",
    "/v1/cv/nvidia/nemotron-ocr-v2",
    "/v1/audio/enhance",
    "/v1/media/requests/:id",
};
// An OpenRouter profile serves free text chat only.
constexpr std::array<std::string_view, 3> kOpenRouterPaths = {
    "/v1/chat/completions",
    "/v1/messages",
    "/v1/models",
};

Json path_list(std::span<const std::string_view> paths) {
  Json list = Json::array();
  for (const std::string_view path : paths) list.push_back(path);
  return list;
}

// Copies the found value, or gives JSON null when the member is absent.
Json copy_or_null(const Json* value) { return value != nullptr ? *value : Json(nullptr); }

// The scheduler status of the rate store the profile's requests are paced by, or for an NVIDIA
// profile whose connection is built, its account's description.
std::expected<Json, ErrorReply> base_object(RouterState& state,
                                            const config::RegistrySnapshot& registry,
                                            const std::string& name, ProviderKind kind,
                                            const ConnectionOutcome& connection,
                                            const platform::CancelToken& token,
                                            const platform::Clock& clock) {
  // The profile's effective per-minute limit, used by both the account description and the
  // snapshot.
  const std::uint64_t limit = config::effective_requests_per_minute(registry.document, name, kind);
  // Only an NVIDIA profile whose connection was built is described through its account; an NVIDIA
  // profile whose build failed falls through to the shared store below.
  if (kind == ProviderKind::kNvidia && connection) {
    auto described =
        accounts::describe_account(*state.dispatch.accounts, *connection, limit,
                                   admission_mode_for_provider(registry.view, kind), token, clock);
    if (!described) return std::unexpected(account_state_failure(described.error()));
    return std::move(*described);
  }

  scheduler::RateStatePtr store;
  AdmissionMode mode = admission_mode_for_provider(registry.view, kind);
  if (connection) {
    auto loaded = load_account_state(dispatch_site(state), *connection, token, clock);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    store = std::move(*loaded);
    // A built connection takes its mode from its own kind and profile name, which can differ from
    // the kind-wide default set above.
    mode = route_admission_mode(registry.view, connection->provider_kind, connection->profile_name);
  } else {
    // With no connection, OpenRouter profiles report the OpenRouter store and every other kind
    // reports the router's general rate store.
    store =
        kind == ProviderKind::kOpenRouter ? state.dispatch.openrouter_rate_store : state.rate_store;
  }
  auto status = scheduler::status_snapshot(limit, *store, mode, token, clock);
  // Any snapshot failure is reported as the request-cancelled reply.
  if (!status) return std::unexpected(request_cancelled_reply());
  return std::move(*status);
}

Json proxy_mode(const Json& profile) {
  const Json* proxy = find_member(profile, "proxy");
  // A missing or non-object "proxy" gives null, and so does a proxy object without "mode".
  if (proxy == nullptr || !proxy->is_object()) return nullptr;
  return copy_or_null(find_member(*proxy, "mode"));
}

// Who is answering and through which profile; these members win over any the base object has.
std::expected<Json, platform::Cancelled> identity_block(RouterState& state, const std::string& name,
                                                        const Json& profile, bool key_available,
                                                        const platform::CancelToken& token) {
  Json last_error = nullptr;
  {
    // The last provider error is copied under its lock, so the report holds its own record; the
    // value is null when none was recorded.
    auto slot = state.last_provider_error.lock(token);
    if (!slot) return std::unexpected(slot.error());
    if ((*slot)->record) last_error = *(*slot)->record;
  }
  return Json::object_t{
      {"ok", true},
      {"service", "pellorin"},
      {"display_name", "Tarnwick"},
      {"update_draining", state.update_draining.load()},
      {"version", PELLORIN_VERSION},
      {"key_available", key_available},
      {"connection_profile", name},
      {"api_key_env", copy_or_null(find_member(profile, "api_key_env"))},
      {"proxy_mode", proxy_mode(profile)},
      {"last_error", std::move(last_error)},
  };
}

Json authentication(const RouterState& state, const config::RegistryView& registry) {
  // loopback_key_optional is true only for a router that is not hosted and whose routing allows
  // loopback without a key.
  return Json::object_t{
      {"loopback_key_optional", !state.hosted && registry.routing().loopback_without_key},
      {"remote_key_required", true},
  };
}

}  // namespace

std::string select_status_profile(const QueryParams& query, const platform::Headers& headers,
                                  const config::RegistryView& registry) {
  // The query's "profile" wins over the header, and the header wins over the active profile.
  // Example: ?profile=a with header b selects a; with neither, registry.active_profile() is used.
  if (const auto named = query.find("profile"); named != query.end()) return named->second;
  if (auto header = request_header_text(headers, "x-nvidia-connection-profile")) {
    return std::string(*header);
  }
  return registry.active_profile();
}

std::expected<Json, ErrorReply> build_status_report(RouterState& state, const QueryParams& query,
                                                    const platform::Headers& headers,
                                                    const platform::CancelToken& token,
                                                    const platform::Clock& clock) {
  auto snapshot = load_config_for_request(*state.config, token);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const config::RegistrySnapshot& registry = **snapshot;
  const Json& document = registry.document;

  const std::string name = select_status_profile(query, headers, registry.view);
  const Json* profiles = find_member(document, "profiles");
  const Json* profile = profiles == nullptr ? nullptr : find_member(*profiles, name);
  // An unknown name, or a document without "profiles", is a 400 connection configuration error.
  if (profile == nullptr) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kConnectionConfigError, "Unknown connection profile"));
  }
  auto kind = connection_config_error(config::parse_provider_kind(*profile));
  if (!kind) return std::unexpected(std::move(kind.error()));

  // A failed build does not fail the report; it picks the fallback store in base_object, the
  // unbuilt entry for this profile and key_available false.
  const ConnectionOutcome connection = config::build_profile_connection(
      *state.clients, registry.view, name, request_header_text(headers, "x-nvidia-upstream-key"));

  auto base = base_object(state, registry, name, *kind, connection, token, clock);
  // Returned as is, carrying base_object's error reply.
  if (!base) return base;
  Json& report = *base;

  // Gathered for every report, NVIDIA or not; a description failure becomes the account-state
  // failure reply.
  auto entries = collect_account_entries(state, registry, name, connection, token, clock);
  if (!entries) return std::unexpected(account_state_failure(entries.error()));

  // Only an NVIDIA report has its base "queued" and "busy" rewritten here.
  auto load = summarize_provider_load(state, registry, report, *kind, token, clock);
  if (!load) return std::unexpected(request_cancelled_reply());

  Json rotation = model_rotation::report_status(*state.recovery, document);
  if (*kind == ProviderKind::kNvidia) {
    // Availability is annotated only on an NVIDIA report, from the account entries just gathered.
    annotate_model_availability(rotation, *entries, registry.view, name, clock);
  }

  // These assignments overwrite any base member of the same name.
  report["authentication"] = authentication(state, registry.view);
  report["operations"] = std::move(load->operations);
  report["token_telemetry"] = telemetry::build_status_summary(*state.dispatch.telemetry);
  report["session_affinity_enabled"] = registry.view.routing().session_affinity;
  report["messages"] = messages::list_messages(*state.messages);
  const auto message_error = messages::message_store_error(*state.messages);
  report["messages_error"] = message_error ? Json(*message_error) : Json(nullptr);
  report["provider"] = config::provider_kind_name(*kind);
  report["accounts"] = std::move(*entries);
  report["routing"] = copy_or_null(find_member(document, "routing"));
  report["total_active"] = load->total_active;
  report["total_queued"] = load->total_queued;
  report["providers"] = std::move(load->providers);
  report["capabilities"] = path_list(kServedPaths);

  auto identity = identity_block(state, name, *profile, connection.has_value(), token);
  if (!identity) return std::unexpected(request_cancelled_reply());
  // Identity members are applied after the rest, so ok, key_available, connection_profile and the
  // others win over any base member.
  for (auto& [key, value] : identity->items()) report[key] = std::move(value);

  auto discovery = discovery::read_discovery_settings(*state.discovery, document, token);
  if (!discovery) return std::unexpected(request_cancelled_reply());
  report["model_discovery"] = std::move(*discovery);
  report["model_rotation"] = std::move(rotation);
  // Applied last so that an OpenRouter report's capabilities replace the full list written above.
  if (*kind == ProviderKind::kOpenRouter) {
    report["capabilities"] = path_list(kOpenRouterPaths);
    report["free_only"] = true;
  }
  // Returns the expected holding the report that was built in place.
  return base;
}

}  // namespace pellorin::main
