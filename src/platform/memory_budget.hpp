// The process-wide budget for the memory that whole bodies take: request bodies read whole,
// their parsed trees, and upstream replies read whole. Each limit on one body bounds one request;
// the budget bounds their sum, so many large requests at once cannot take the machine's memory.
//
// A request draws a reservation and gives it back when the request ends. Drawing is an atomic
// compare-exchange, so a small request pays next to nothing and no lock is taken; a draw that
// does not fit is never counted, not even for a moment.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace pellorin::platform {

inline constexpr std::size_t kDefaultMemoryBudgetBytes = std::size_t{1} << 30;

class MemoryBudget {
 public:
  // Runs once use falls from above the budget's high mark to below its low mark: the allocator
  // hands memory freed by a burst of large bodies back to the system.
  using Drained = std::function<void()>;

  explicit MemoryBudget(std::size_t limit = kDefaultMemoryBudgetBytes,
                        Drained drained = trim_allocator);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  // The bytes reserved now.
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

  // Takes `bytes` more if they fit under the limit; false, and nothing taken, when they do not.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);

  // Returns the allocator's free memory to the system (malloc_trim).
  static void trim_allocator();

 private:
  const std::size_t limit_;
  // Use above `high_` arms the trim; use falling below `low_` runs it once.
  const std::size_t high_;
  const std::size_t low_;
  Drained drained_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<bool> trim_armed_{false};
};

using MemoryBudgetPtr = std::shared_ptr<MemoryBudget>;

// What one request holds of a budget; given back whole when destroyed. Without a budget it
// grants everything, so code that runs outside the server (tests, in-process calls) needs none.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  explicit MemoryReservation(MemoryBudgetPtr budget) : budget_(std::move(budget)) {}
  ~MemoryReservation() { release(); }
  MemoryReservation(MemoryReservation&& other) noexcept;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  // Grows the reservation to at least `total` bytes; false, and the reservation unchanged, when
  // the budget cannot give the difference. A refusal is remembered (see refused()).
  bool grow_to(std::size_t total);
  // Adds `bytes` to the reservation, as grow_to(held() + bytes).
  bool grow_by(std::size_t bytes);
  // Shrinks the reservation to `total` bytes when it holds more.
  void trim_to(std::size_t total);
  void release() { trim_to(0); }

  std::size_t held() const { return held_; }
  // Whether the budget refused a growth of this reservation.
  bool refused() const { return refused_; }

 private:
  MemoryBudgetPtr budget_;
  std::size_t held_ = 0;
  bool refused_ = false;
};

}  // namespace pellorin::platform
