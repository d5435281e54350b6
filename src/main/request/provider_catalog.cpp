#include "main/request/provider_catalog.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "config/model_limits.hpp"
#include "config/model_resolution.hpp"
#include "discovery/catalog_snapshots.hpp"
#include "main/request/catalog_fetch.hpp"
#include "main/request/request_context.hpp"
#include "main/state/router_state.hpp"
#include "platform/crypto.hpp"

namespace pellorin::main {
namespace {

using platform::Json;

constexpr std::chrono::seconds kReuseWindow{60};
constexpr std::string_view kDefaultModelsPath = "models";

// The profile's "models_path" when it is a string, even an empty one; "models" otherwise.
std::string models_path(const config::RegistryView& registry, std::string_view profile_name) {
  const config::ProfileSettings* profile = registry.profile(profile_name);
  return profile == nullptr ? std::string(kDefaultModelsPath) : profile->models_path;
}

// An entry is served as it is while younger than the window, and also when the clock reads
// earlier than its store time, where its age cannot be told.
bool is_reusable(const CatalogEntry& entry, platform::MonotonicTime now) {
  return now < entry.fetched_at || now - entry.fetched_at < kReuseWindow;
}

// "Provider catalog refresh failed: HTTP <status> (<code>)", the code being the reply's
// "error"."code" when it is a string.
std::string refresh_failure_text(const ErrorReply& failure) {
  const auto code =
      platform::string_member(platform::member_or_null(failure.body, "error"), "code");
  return "Provider catalog refresh failed: HTTP " + std::to_string(failure.status) + " (" +
         std::string(code.value_or("catalog_error")) + ")";
}

// The previous copy as served after a failed refresh started at `started_at`.
Json stale_copy(const Json& previous, std::uint64_t started_at, const ErrorReply& failure) {
  Json stale = previous;
  Json& block = stale[kCatalogStatusBlockKey];
  block["status"] = catalog_status_name(CatalogStatus::kStale);
  block["last_attempt"] = started_at;
  block["error"] = refresh_failure_text(failure);
  return stale;
}

ServedCatalog keep(std::optional<CatalogEntry>& slot, Json catalog, CatalogStatus status,
                   const platform::Clock& clock) {
  auto shared = std::make_shared<const Json>(std::move(catalog));
  slot = CatalogEntry{clock.monotonic_now(), shared, status == CatalogStatus::kStale};
  return ServedCatalog{std::move(shared), status};
}

// What is known of a connection's last good catalog before a refresh: the slot's entry, else,
// for a persisted connection, the snapshot written before a restart.
std::expected<CatalogPtr, platform::Cancelled> previous_copy(
    RouterState& state, const std::optional<CatalogEntry>& slot,
    const std::optional<std::string>& snapshot_key, const platform::CancelToken& token) {
  if (slot) return slot->catalog;
  if (!snapshot_key) return nullptr;
  auto snapshot = discovery::load_catalog_snapshot(state.discovery->document, *snapshot_key, token);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!*snapshot) return nullptr;
  return std::make_shared<const Json>(std::move(**snapshot));
}

}  // namespace

std::string_view catalog_status_name(CatalogStatus status) {
  switch (status) {
    case CatalogStatus::kFresh:
      return "fresh";
    case CatalogStatus::kCached:
      return "cached";
    case CatalogStatus::kStale:
      return "stale";
  }
  return "stale";
}

Json ServedCatalog::to_json() const {
  Json copy = *catalog;
  if (!status || !copy.is_object()) return copy;
  const auto block = copy.find(kCatalogStatusBlockKey);
  if (block != copy.end() && block->is_object()) (*block)["status"] = catalog_status_name(*status);
  return copy;
}

std::string catalog_snapshot_key(const RouterState& state,
                                 const config::ProfileConnection& connection) {
  return platform::sha256_hex("catalog:" + state.upstream_url + ":" + connection.client_key);
}

std::expected<ServedCatalog, ErrorReply> load_provider_catalog(
    RouterState& state, const config::RegistrySnapshot& registry,
    const config::ProfileConnection& connection, const platform::CancelToken& token,
    const platform::Clock& clock) {
  const std::string path = models_path(registry.view, connection.profile_name);
  if (connection.provider_kind == config::ProviderKind::kCompatible && path.empty()) {
    return ServedCatalog{std::make_shared<const Json>(config::list_models_with_limits(
                             config::filter_models_by_provider(registry.document, connection),
                             Json{{"data", Json::array()}})),
                         std::nullopt};
  }
  auto slot = state.catalogs.slot(connection.client_key, token);
  if (!slot) return std::unexpected(request_cancelled_reply());
  auto entry = (*slot)->entry.lock(token);
  if (!entry) return std::unexpected(request_cancelled_reply());
  std::optional<CatalogEntry>& held = **entry;
  if (held && is_reusable(*held, clock.monotonic_now())) {
    return ServedCatalog{held->catalog,
                         held->stale ? CatalogStatus::kStale : CatalogStatus::kCached};
  }

  std::optional<std::string> snapshot_key;
  if (connection.provider_kind == config::ProviderKind::kNvidia && !state.hosted) {
    snapshot_key = catalog_snapshot_key(state, connection);
  }
  auto previous = previous_copy(state, held, snapshot_key, token);
  if (!previous) return std::unexpected(request_cancelled_reply());

  CatalogRefresh refresh =
      fetch_provider_catalog(state, registry.view, connection, path, token, clock);
  if (refresh.catalog) {
    Json& catalog = *refresh.catalog;
    if (snapshot_key) {
      auto stored = discovery::store_catalog_snapshot(
          state.discovery->document, state.discovery->state_path, *snapshot_key, catalog, token);
      if (!stored && stored.error() == platform::kCancelledError) {
        return std::unexpected(request_cancelled_reply());
      }
      if (!stored) catalog[kCatalogStatusBlockKey]["persistence_error"] = std::move(stored.error());
    }
    return keep(held, std::move(catalog), CatalogStatus::kFresh, clock);
  }
  // A failure caused by the caller going away says nothing about the provider.
  if (token.is_cancelled()) return std::unexpected(std::move(refresh.catalog.error()));
  if (!*previous) return std::unexpected(std::move(refresh.catalog.error()));
  return keep(held, stale_copy(**previous, refresh.started_at, refresh.catalog.error()),
              CatalogStatus::kStale, clock);
}

}  // namespace pellorin::main
