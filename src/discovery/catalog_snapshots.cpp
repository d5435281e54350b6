/*
 * Reads and stores cached model catalogs in the discovery state document, under "catalogs", keyed
 * by a SHA-256 hex string. Loading takes the document lock and returns nothing for a malformed
 * key, or for a snapshot without a "data" array or a "last_success" count in its
 * "tarnwick_catalog" block. Storing rejects a bad key or an oversized catalog, writes the catalog
 * into a copy of the document through update_observed_document, and then trims the section to
 * kMaxCatalogSnapshots.
 */
#include "discovery/catalog_snapshots.hpp"

#include <cstdint>

#include "discovery/image_limits.hpp"
#include "platform/crypto.hpp"
#include "platform/error_text.hpp"

namespace pellorin::discovery {
namespace {

using platform::Json;

constexpr std::string_view kSectionKey = "catalogs";
constexpr std::string_view kStatusBlockKey = "tarnwick_catalog";
constexpr LockFileMessages kCatalogLockMessages{kCatalogLockError, kCatalogLockError};

std::optional<std::uint64_t> last_success(const Json& snapshot) {
  return platform::count_member(platform::member_or_null(snapshot, kStatusBlockKey),
                                "last_success");
}

bool has_data_array(const Json& catalog, std::size_t max_entries) {
  const Json* data = platform::find_member(catalog, "data");
  return data != nullptr && data->is_array() && data->size() <= max_entries;
}

}  // namespace

std::expected<std::optional<Json>, platform::Cancelled> load_catalog_snapshot(
    platform::Guarded<DiscoveryState>& document, std::string_view key,
    const platform::CancelToken& token) {
  auto held = document.lock(token);
  if (!held) return std::unexpected(held.error());
  // The key is checked only after the lock is taken, so a cancelled lock reports cancellation even
  // when the key is malformed.
  if (!platform::is_sha256_hex(key)) return std::nullopt;
  const Json* section = platform::find_member(**held, kSectionKey);
  const Json* snapshot = section == nullptr ? nullptr : platform::find_member(*section, key);
  // SIZE_MAX sets no entry limit when loading; only storing enforces kMaxCatalogSnapshotEntries.
  if (snapshot == nullptr || !has_data_array(*snapshot, SIZE_MAX) || !last_success(*snapshot)) {
    return std::nullopt;
  }
  return *snapshot;
}

std::expected<void, std::string> store_catalog_snapshot(platform::Guarded<DiscoveryState>& document,
                                                        const std::string& document_path,
                                                        std::string_view key, const Json& catalog,
                                                        const platform::CancelToken& token) {
  if (!platform::is_sha256_hex(key) || !has_data_array(catalog, kMaxCatalogSnapshotEntries)) {
    return platform::fail(kInvalidCatalogSnapshotError);
  }
  return update_observed_document(
      document, document_path, kCatalogLockMessages, token, [&](DiscoveryState& copy, Json&) {
        Json& section = copy[kSectionKey];
        // A missing or non-object "catalogs" member is replaced by an empty object before the
        // snapshot is inserted.
        if (!section.is_object()) section = Json::object();
        section[std::string(key)] = catalog;
        // Members are ranked by their last_success count, and a snapshot without one ranks as 0.
        remove_lowest_beyond_cap(section, kMaxCatalogSnapshots, [](const Json& member) {
          return last_success(member).value_or(0);
        });
      });
}

}  // namespace pellorin::discovery
