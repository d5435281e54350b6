#include "platform/heap.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace pellorin::platform {

// glibc raises both thresholds as it goes: once a mapped block of up to 32 MiB is freed, blocks
// of that size come from the arenas, and an arena keeps a free top of up to twice that. A
// thread's arena gives its top back only when a block is freed (malloc_trim hands back the free
// pages inside an arena but leaves a thread arena's top where it is), so after a burst of large
// bodies each worker's arena kept megabytes that nothing used. Setting the thresholds fixes them.
// glibc also gives up to eight arenas per core, each keeping its own free memory: a burst on
// many workers spread what was left over many arenas.
void configure_allocator() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kArenaTopKeptBytes));
  mallopt(M_ARENA_MAX, kAllocatorArenas);
}

std::size_t string_heap_bytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

bool reserve_drawn(std::string& buffer, std::size_t room, MemoryReservation* held) {
  if (room <= buffer.capacity()) return true;
  const std::size_t before = string_heap_bytes(buffer);
  const std::size_t asked = room + 1;
  if (held != nullptr && !held->grow_by(asked)) return false;
  std::string grown;
  grown.reserve(room);
  // A string's smallest allocation may be a few bytes more than asked: drawn once known.
  if (held != nullptr && !held->grow_by(string_heap_bytes(grown) - asked)) {
    held->trim_to(held->held() - asked);
    return false;
  }
  grown.append(buffer);
  buffer = std::move(grown);
  if (held != nullptr) held->trim_to(held->held() - before);
  return true;
}

bool append_within(std::string& buffer, std::string_view piece, std::size_t bound,
                   MemoryReservation* held) {
  if (buffer.size() > bound || piece.size() > bound - buffer.size()) return false;
  const std::size_t needed = buffer.size() + piece.size();
  if (needed > buffer.capacity() &&
      !reserve_drawn(buffer, std::min(bound, std::max(needed, 2 * buffer.capacity())), held)) {
    return false;
  }
  buffer.append(piece);
  return true;
}

}  // namespace pellorin::platform
