/*
 * Lists the account of every NVIDIA profile for the status report. collect_account_entries first
 * copies the per-profile dispatch counts and then walks the registry's profiles. For each one it
 * builds the connection through entry_connection, which reuses the report's own connection for the
 * chosen profile. It then describes the account, or records an unbuilt_entry when the build
 * failed.
 */
#include "main/handlers/status_accounts.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "accounts/availability.hpp"
#include "config/pacing_limit.hpp"
#include "config/provider_kind.hpp"
#include "scheduler/routing_settings.hpp"

namespace pellorin::main {
namespace {

using platform::find_member;
using platform::Json;

ConnectionOutcome entry_connection(RouterState& state, const config::RegistrySnapshot& registry,
                                   const std::string& name, std::string_view chosen,
                                   const ConnectionOutcome& chosen_connection) {
  if (name == chosen) {
    // A failed chosen connection keeps the error text of the build the report already made.
    if (!chosen_connection) return std::unexpected(chosen_connection.error());
    // The caller's connection is const and still used after the list is built, so the entry gets
    // its own copy.
    return config::clone_profile_connection(*chosen_connection);
  }
  return config::build_profile_connection(*state.clients, registry.view, name, std::nullopt);
}

Json unbuilt_entry(const std::string& name, const Json& profile, const std::string& reason) {
  const Json* account = find_member(profile, "account_id");
  // A missing account_id becomes null; a value that is present is copied as it is, whatever its
  // type.
  return Json::object_t{{"account_id", account != nullptr ? *account : Json(nullptr)},
                        {"connection_profile", name},
                        {"key_available", false},
                        {"unavailable_reason", reason}};
}

}  // namespace

std::expected<std::vector<Json>, std::string> collect_account_entries(
    RouterState& state, const config::RegistrySnapshot& registry, std::string_view chosen,
    const ConnectionOutcome& chosen_connection, const platform::CancelToken& token,
    const platform::Clock& clock) {
  std::map<std::string, std::uint64_t> dispatches;
  {
    // The counts are copied and the lock is released at the block's end, so no account description
    // below runs under it; cancellation becomes the plain cancelled text.
    auto counts = state.dispatch.connection_uses.lock(token);
    if (!counts) return std::unexpected(std::string(platform::kCancelledError));
    dispatches = **counts;
  }

  std::vector<Json> entries;
  const Json* profiles = find_member(registry.document, "profiles");
  // A document without a "profiles" object gives an empty list, not a failure.
  if (profiles == nullptr || !profiles->is_object()) return entries;
  const AdmissionMode mode =
      admission_mode_for_provider(registry.view, config::ProviderKind::kNvidia);
  for (const auto& [name, profile] : profiles->items()) {
    const auto kind = config::parse_provider_kind(profile);
    if (!kind || *kind != config::ProviderKind::kNvidia) continue;
    ConnectionOutcome connection =
        entry_connection(state, registry, name, chosen, chosen_connection);
    if (!connection) {
      entries.push_back(unbuilt_entry(name, profile, connection.error()));
      continue;
    }
    auto described =
        accounts::describe_account(*state.dispatch.accounts, *connection,
                                   config::effective_requests_per_minute(
                                       registry.document, name, config::ProviderKind::kNvidia),
                                   mode, token, clock);
    // One failing description ends the whole list, and the entries already made are dropped.
    if (!described) return std::unexpected(std::move(described.error()));
    const auto count = dispatches.find(name);
    (*described)["key_dispatches"] = count == dispatches.end() ? std::uint64_t{0} : count->second;
    (*described)["key_dispatches_scope"] = "since_router_start";
    entries.push_back(std::move(*described));
  }
  return entries;
}

}  // namespace pellorin::main
