#include "platform/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <new>
#include <utility>

namespace pellorin::platform {
namespace {

// Null where a slice has been given up.
std::array<std::atomic<void*>, kAllocationReserveSlices> reserve_slices{};
std::atomic<std::size_t> slices_given{kAllocationReserveSlices};

void* map_slice() {
  void* slice = ::mmap(nullptr, kAllocationReserveSliceBytes, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return slice == MAP_FAILED ? nullptr : slice;
}

// The allocator's handler when it cannot allocate: returning makes it try again.
void on_allocation_failure() {
  if (std::uncaught_exceptions() > 0) {
    for (std::atomic<void*>& slice : reserve_slices) {
      if (void* given = slice.exchange(nullptr)) {
        ::munmap(given, kAllocationReserveSliceBytes);
        slices_given.fetch_add(1);
        return;
      }
    }
  }
  throw std::bad_alloc();
}

}  // namespace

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

void install_allocation_reserve() {
  refill_allocation_reserve();
  std::set_new_handler(&on_allocation_failure);
}

void refill_allocation_reserve() {
  if (slices_given.load(std::memory_order_relaxed) == 0) return;
  for (std::atomic<void*>& slice : reserve_slices) {
    if (slice.load() != nullptr) continue;
    void* mapped = map_slice();
    if (mapped == nullptr) return;
    void* empty = nullptr;
    if (slice.compare_exchange_strong(empty, mapped)) {
      slices_given.fetch_sub(1);
    } else {
      ::munmap(mapped, kAllocationReserveSliceBytes);
    }
  }
}

std::size_t allocation_reserve_slices() {
  return static_cast<std::size_t>(
      std::count_if(reserve_slices.begin(), reserve_slices.end(),
                    [](const std::atomic<void*>& slice) { return slice.load() != nullptr; }));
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
