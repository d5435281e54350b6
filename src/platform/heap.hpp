// The process heap: the allocator's settings, a reserve for allocations made while an exception
// unwinds the stack, and string buffers whose allocation grows within a bound and is drawn from a
// memory budget as it is made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/memory_budget.hpp"

namespace pellorin::platform {

// A block of this many bytes or more is a mapping of its own, handed back to the system when it
// is freed.
inline constexpr std::size_t kOwnMappingBytes = std::size_t{256} << 10;
// A thread's arena hands back a free top of more than this when a block is freed.
inline constexpr std::size_t kArenaTopKeptBytes = std::size_t{1} << 20;
// The threads share at most this many arenas.
inline constexpr int kAllocatorArenas = 4;

// Sets the allocator's thresholds and its number of arenas to the values above. Called once at
// start-up, before any thread starts.
void configure_allocator();

// Address space set aside for allocations made while an exception unwinds the stack. Destructors
// allocate too: the JSON library takes a tree apart through a vector of its members, in a
// destructor that may not throw. When an allocation fails, the trees in the frames it unwinds
// (one it left half built among them) are taken apart just when memory has run out, and one
// allocation failing there ends the process. The reserve is mapped but never touched: it holds
// address space (what a process under a limit on it runs out of) and no memory.
inline constexpr std::size_t kAllocationReserveSlices = 32;
inline constexpr std::size_t kAllocationReserveSliceBytes = std::size_t{64} << 10;

// Maps the reserve and installs the handler the allocator calls when it cannot allocate: while
// an exception unwinds the stack, the handler gives a slice of the reserve back to the system and
// the allocation is tried again; otherwise, or once the reserve is spent, the allocation fails as
// usual (std::bad_alloc). Called once at start-up.
void install_allocation_reserve();

// Maps again what the reserve gave up, as far as the address space allows; no more than a load
// when the reserve is whole. Called where work has ended and let go of its memory.
void refill_allocation_reserve();

// The slices the reserve holds now.
std::size_t allocation_reserve_slices();

// The heap a string holds beyond its own object: none while its text fits inside the object.
std::size_t string_heap_bytes(const std::string& text);

// Gives `buffer` room for `room` bytes in an allocation of that size, unless it has that much
// room already. With `held`, which must already hold the buffer's heap, the new allocation is
// drawn before it is made and the old one given back once it is freed: while the bytes move,
// both are drawn. False, the buffer unchanged, when the budget refuses the new allocation.
bool reserve_drawn(std::string& buffer, std::size_t room, MemoryReservation* held);

// Appends `piece` to `buffer` unless the buffer would pass `bound` bytes. A full buffer grows to
// twice its room, never past `bound`, so its allocation stays within the bound; with `held`, the
// growth is drawn as reserve_drawn draws it. False, nothing appended, when the piece passes the
// bound or the budget refuses the growth.
bool append_within(std::string& buffer, std::string_view piece, std::size_t bound,
                   MemoryReservation* held = nullptr);

}  // namespace pellorin::platform
