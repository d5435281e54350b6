#include "platform/heap.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

// A buffer grows to twice its room, never past its bound, and its reservation holds its room.
TEST(BoundedBuffer, GrowsWithinItsBoundAndDrawsItsRoom) {
  struct Case {
    std::string name;
    std::size_t piece;
    std::size_t total;
    std::size_t bound;
  };
  const std::vector<Case> cases = {
      {"audio reply of 64 KiB pieces", 65'536, 34'996'224, 35'000'000},
      {"small pieces far from the bound", 1000, 100'000, std::size_t{64} << 20},
      {"filled to the bound exactly", 4096, 409'600, 409'600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<MemoryBudget>(std::size_t{256} << 20, [] {});
    MemoryReservation held(budget);
    const std::string piece(c.piece, 'a');
    std::string buffer;
    for (std::size_t at = 0; at < c.total; at += c.piece) {
      ASSERT_TRUE(append_within(buffer, piece, c.bound, &held)) << at;
      ASSERT_LE(buffer.capacity(), c.bound) << at;
      ASSERT_EQ(held.held(), string_heap_bytes(buffer)) << at;
    }
    EXPECT_EQ(buffer.size(), c.total);
    EXPECT_FALSE(append_within(buffer, std::string(c.bound - c.total + 1, 'b'), c.bound, &held));
    EXPECT_EQ(buffer.size(), c.total);
    EXPECT_EQ(held.held(), string_heap_bytes(buffer));
  }
}

// While the bytes move, the old room and the new one are both drawn: 1,000 bytes of room grow
// to 2,000 only when the budget holds 1,001 + 2,001 bytes.
TEST(BoundedBuffer, AGrowthIsDrawnTogetherWithTheRoomItLeaves) {
  for (const auto& [limit, grows] : {std::pair<std::size_t, bool>{3002, true}, {3001, false}}) {
    SCOPED_TRACE(limit);
    auto budget = std::make_shared<MemoryBudget>(limit, [] {});
    MemoryReservation held(budget);
    std::string buffer;
    ASSERT_TRUE(reserve_drawn(buffer, 1000, &held));
    EXPECT_EQ(buffer.capacity(), 1000u);
    EXPECT_EQ(held.held(), 1001u);
    buffer.assign(1000, 'a');
    EXPECT_EQ(append_within(buffer, "b", std::size_t{1} << 20, &held), grows);
    EXPECT_EQ(buffer.size(), grows ? 1001u : 1000u);
    EXPECT_EQ(buffer.capacity(), grows ? 2000u : 1000u);
    EXPECT_EQ(held.held(), string_heap_bytes(buffer));
    EXPECT_EQ(budget->in_use(), held.held());
  }
}

// An allocation that fails while an exception unwinds the stack (a destructor taking a JSON tree
// apart, after an earlier allocation failed) would end the process if it threw: the handler gives
// it a slice of the reserve to try again with, as long as the reserve lasts. Any other failing
// allocation fails at once and leaves the reserve whole. Called here as the allocator calls it.
TEST(AllocationReserve, AnAllocationThatFailsWhileTheStackUnwindsIsGivenASlice) {
  install_allocation_reserve();
  const std::new_handler handler = std::get_new_handler();
  ASSERT_NE(handler, nullptr) << "no handler for the allocator to call";
  ASSERT_EQ(allocation_reserve_slices(), kAllocationReserveSlices);
  EXPECT_THROW(handler(), std::bad_alloc);
  EXPECT_EQ(allocation_reserve_slices(), kAllocationReserveSlices);

  // Calls the handler from its destructor, run as an exception unwinds the stack past it.
  struct AllocatesWhenDestroyed {
    std::new_handler handler;
    std::size_t* given;
    bool* failed;
    ~AllocatesWhenDestroyed() {
      try {
        handler();
        ++*given;
      } catch (const std::bad_alloc&) {
        *failed = true;
      }
    }
  };
  std::size_t given = 0;
  bool failed = false;
  for (std::size_t i = 0; i <= kAllocationReserveSlices; ++i) {
    try {
      const AllocatesWhenDestroyed unwound{handler, &given, &failed};
      throw std::runtime_error("an earlier failure");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_EQ(given, kAllocationReserveSlices);
  EXPECT_TRUE(failed) << "an allocation beyond the reserve was let through";
  EXPECT_EQ(allocation_reserve_slices(), 0u);

  refill_allocation_reserve();
  EXPECT_EQ(allocation_reserve_slices(), kAllocationReserveSlices);
  std::set_new_handler(nullptr);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
