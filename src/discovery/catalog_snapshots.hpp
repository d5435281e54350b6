// Provider catalogs that outlive the process: the "catalogs" section of model-discovery.json maps
// a catalog snapshot key (a digest of the router's upstream URL and the connection's identity,
// so the file reveals neither) to the last fresh catalog of that connection. After a restart the
// snapshot is what a connection falls back on when its first refresh fails.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/discovery_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"

namespace pellorin::discovery {

inline constexpr std::size_t kMaxCatalogSnapshots = 16;
inline constexpr std::size_t kMaxCatalogSnapshotEntries = 10000;

inline constexpr std::string_view kInvalidCatalogSnapshotError = "Invalid catalog snapshot";
inline constexpr std::string_view kCatalogLockError = "Cannot lock catalog state";

// A copy of the snapshot stored under `key` in the in-memory document, when it is usable: the key
// is 64 lower-case hexadecimal digits, "data" is an array and "tarnwick_catalog"."last_success"
// a non-negative integer. The file is not read: the in-memory document is kept current by every
// writer. Fails only when `token` fires while waiting for the document.
std::expected<std::optional<platform::Json>, platform::Cancelled> load_catalog_snapshot(
    platform::Guarded<DiscoveryState>& document, std::string_view key,
    const platform::CancelToken& token);

// Writes `catalog` under `key` into the "catalogs" section, through the lock file it shares with
// the image-limit observations, so that observations another writer added meanwhile are kept.
// Above 16 snapshots the one with the smallest "last_success" goes (missing or invalid counts as
// 0, the lowest key first among equals). A key that is not 64 lower-case hexadecimal digits, or
// a "data" that is not an array of at most 10000 entries, is refused with "Invalid catalog
// snapshot" before any lock is taken. Other failures are the texts of the shared writer, with
// "Cannot lock catalog state" for the lock file; the file and the document are then unchanged.
// A fired token gives platform::kCancelledError.
std::expected<void, std::string> store_catalog_snapshot(platform::Guarded<DiscoveryState>& document,
                                                        const std::string& document_path,
                                                        std::string_view key,
                                                        const platform::Json& catalog,
                                                        const platform::CancelToken& token);

}  // namespace pellorin::discovery
