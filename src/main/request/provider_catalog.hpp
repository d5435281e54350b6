// The provider catalog every caller gets through load_provider_catalog: one cache slot per
// connection identity, a catalog reused for 60 seconds from the end of its refresh, and the last
// good copy served "stale" when a refresh fails. NVIDIA catalogs also go into model-discovery.json
// so that the fallback survives a restart.
//
// A cached catalog can hold hundreds of entries and the completion attempt loads it on every chat
// request, so the slot keeps it as shared immutable JSON and hands out that same object with the
// status to serve; new JSON is made only when the slot's content changes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/profile_connection.hpp"
#include "config/registry.hpp"
#include "failure/error_reply.hpp"
#include "main/state/catalog_cache.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

struct RouterState;

enum class CatalogStatus : std::uint8_t {
  kFresh,   // just fetched
  kCached,  // served from the slot within its 60 seconds
  kStale,   // the last good copy, served because a refresh failed
};

// "fresh", "cached" or "stale": the status block's "status".
std::string_view catalog_status_name(CatalogStatus status);

// A loaded catalog: the shared JSON and the status to serve it with. The local list of a
// compatible profile without a models path has no status.
struct ServedCatalog {
  CatalogPtr catalog;
  std::optional<CatalogStatus> status;

  // The catalog as clients see it, its block's "status" set to the status served. A copy: use
  // `catalog` itself wherever the status word is enough.
  platform::Json to_json() const;
};

// The provider catalog of `connection`, or the failed refresh's ErrorReply when there is no copy
// to fall back on. Every wait ends when `token` fires; a caller cut short stores nothing.
std::expected<ServedCatalog, ErrorReply> load_provider_catalog(
    RouterState& state, const config::RegistrySnapshot& registry,
    const config::ProfileConnection& connection, const platform::CancelToken& token,
    const platform::Clock& clock = platform::system_clock());

// The key of a connection's catalog in model-discovery.json: the SHA-256 of "catalog:", the
// router's upstream URL, ":" and the identity key, in lower-case hexadecimal.
std::string catalog_snapshot_key(const RouterState& state,
                                 const config::ProfileConnection& connection);

}  // namespace pellorin::main
