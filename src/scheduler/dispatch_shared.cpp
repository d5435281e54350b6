/*
 * Keeps which connection profile served each session in a map guarded by one mutex, aged on the
 * cache's own clock. A lookup removes an entry it finds expired. A store first removes every
 * expired entry, then evicts the earliest-stored entry if the map is full and the key is new.
 */
#include "scheduler/dispatch_shared.hpp"

namespace pellorin::scheduler {

// With the 300-second lifetime, an entry stored at t=10s counts as expired from t=310s on.
bool SessionAffinityCache::expired(const Entry& entry, platform::MonotonicTime now) const {
  // A clock that reads earlier than the stored instant counts as age zero.
  return now > entry.stored_at && now - entry.stored_at >= kLifetime;
}

std::optional<std::string> SessionAffinityCache::lookup(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (expired(it->second, clock_.monotonic_now())) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.connection;
}

void SessionAffinityCache::store(const std::string& key, std::string connection) {
  std::lock_guard lock(mutex_);
  auto now = clock_.monotonic_now();
  std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now); });
  // Overwriting a key already present needs no room, so only a new key at 1024 entries evicts. The
  // search for the oldest entry walks the whole map.
  if (entries_.size() >= kCapacity && !entries_.contains(key)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.stored_at < oldest->second.stored_at) oldest = it;
    }
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(key, Entry{std::move(connection), now});
}

std::size_t SessionAffinityCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace pellorin::scheduler
