// Where the provider catalogs of the connections in use are kept: one slot per connection
// identity, holding the last catalog stored and when.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

using CatalogPtr = std::shared_ptr<const platform::Json>;

// What a slot keeps after a load that ended with a catalog. Its status block says "fresh" or
// "stale", never "cached".
struct CatalogEntry {
  platform::MonotonicTime fetched_at{};  // when it was stored, after the refresh ended
  CatalogPtr catalog;
  bool stale = false;
};

// One connection identity's place in the cache. Its lock is held across a whole refresh, so
// callers of one identity refresh one at a time and a later caller finds what the earlier stored.
struct CatalogSlot {
  platform::Guarded<std::optional<CatalogEntry>> entry;
};

using CatalogSlotPtr = std::shared_ptr<CatalogSlot>;

// Catalog slots by connection identity key (ProfileConnection::client_key). A slot is made on
// first use and kept for the life of the process; the map's lock is held only to find or insert
// a slot.
class ProviderCatalogCache {
 public:
  std::expected<CatalogSlotPtr, platform::Cancelled> slot(const std::string& identity_key,
                                                          const platform::CancelToken& token);

  // Empties the slot of every identity of the profile `profile_name`, so its next load refreshes.
  // The slots stay, so refreshes of one identity still run one at a time.
  std::expected<void, platform::Cancelled> evict_profile(std::string_view profile_name,
                                                         const platform::CancelToken& token);

 private:
  platform::Guarded<std::unordered_map<std::string, CatalogSlotPtr>> slots_;
};

}  // namespace pellorin::main
