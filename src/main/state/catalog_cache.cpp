/*
 * Hands out per-identity catalog slots and empties all slots of a profile, taking the map lock and
 * each slot lock separately.
 */
#include "main/state/catalog_cache.hpp"

#include <vector>

namespace pellorin::main {

std::expected<CatalogSlotPtr, platform::Cancelled> ProviderCatalogCache::slot(
    const std::string& identity_key, const platform::CancelToken& token) {
  auto slots = slots_.lock(token);
  if (!slots) return std::unexpected(slots.error());
  // operator[] inserts a null pointer for a new key, which the next line replaces.
  CatalogSlotPtr& slot = (**slots)[identity_key];
  if (!slot) slot = std::make_shared<CatalogSlot>();
  return slot;
}

std::expected<void, platform::Cancelled> ProviderCatalogCache::evict_profile(
    std::string_view profile_name, const platform::CancelToken& token) {
  // The colon stops profile "a" from matching keys of profile "ab", such as "ab:x".
  const std::string prefix = std::string(profile_name) + ":";
  std::vector<CatalogSlotPtr> evicted;
  {
    auto slots = slots_.lock(token);
    if (!slots) return std::unexpected(slots.error());
    for (const auto& [key, slot] : **slots) {
      if (key.starts_with(prefix)) evicted.push_back(slot);
    }
  }
  // Each slot's lock is taken with the map's let go, as a load takes them.
  for (const CatalogSlotPtr& slot : evicted) {
    auto entry = slot->entry.lock(token);
    // A cancel here leaves earlier slots already emptied and later ones untouched.
    if (!entry) return std::unexpected(entry.error());
    **entry = std::nullopt;
  }
  return {};
}

}  // namespace pellorin::main
