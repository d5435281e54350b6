/*
 * Keeps a binary min-heap of one entry per connection in a vector, with each connection's timer_at
 * and timer_slot mirroring its entry, and timer_at at its maximum meaning it has none. put keeps
 * those back-pointers in step on every move.
 */
#include "platform/server/connection_timers.hpp"

#include <algorithm>

namespace pellorin::platform::server {

namespace {

// Room for this many timers is always kept: shrinking below it would only grow again.
constexpr std::size_t kKeptTimers = 1024;

}  // namespace

void ConnectionTimers::run_by(Connection& c, SteadyTime at) {
  // A timer only moves earlier, so rise alone restores the heap order.
  if (at >= c.timer_at) return;
  if (c.timer_at == SteadyTime::max()) {
    // If push_back throws, nothing has been changed yet.
    entries_.push_back({at, &c});
    c.timer_slot = entries_.size() - 1;
  } else {
    entries_[c.timer_slot].at = at;
  }
  c.timer_at = at;
  rise(c.timer_slot);
}

void ConnectionTimers::cancel(Connection& c) {
  if (c.timer_at == SteadyTime::max()) return;
  c.timer_at = SteadyTime::max();
  const std::size_t slot = c.timer_slot;
  // The last entry is copied before the pop and then fills the hole, unless the hole was the last
  // slot.
  const Entry last = entries_.back();
  entries_.pop_back();
  if (slot == entries_.size()) return;
  put(slot, last);
  rise(slot);
  // The moved entry may have risen, so its current slot is read back from its connection.
  sink(last.connection->timer_slot);
}

void ConnectionTimers::shrink() {
  // With capacity 4096 and 1000 timers, the vector is rebuilt with room for 2000.
  if (entries_.capacity() <= kKeptTimers || entries_.size() > entries_.capacity() / 4) return;
  std::vector<Entry> kept;
  kept.reserve(std::max(kKeptTimers, 2 * entries_.size()));
  kept.assign(entries_.begin(), entries_.end());
  entries_.swap(kept);
}

void ConnectionTimers::put(std::size_t slot, Entry entry) {
  entries_[slot] = entry;
  entry.connection->timer_slot = slot;
}

void ConnectionTimers::rise(std::size_t slot) {
  while (slot > 0) {
    const std::size_t parent = (slot - 1) / 2;
    if (entries_[parent].at <= entries_[slot].at) return;
    const Entry moved = entries_[slot];
    put(slot, entries_[parent]);
    put(parent, moved);
    slot = parent;
  }
}

void ConnectionTimers::sink(std::size_t slot) {
  for (;;) {
    std::size_t earliest = slot;
    for (const std::size_t child : {2 * slot + 1, 2 * slot + 2}) {
      if (child < entries_.size() && entries_[child].at < entries_[earliest].at) earliest = child;
    }
    if (earliest == slot) return;
    const Entry moved = entries_[slot];
    put(slot, entries_[earliest]);
    put(earliest, moved);
    slot = earliest;
  }
}

}  // namespace pellorin::platform::server
