/*
 * Keeps a process-wide count of reserved bytes under a fixed limit, and gives each holder a
 * reservation that draws on it. take adds bytes by compare-exchange and refuses any amount that
 * would pass the limit, while give_back subtracts them. A take that leaves use above the high mark
 * arms a trim. The first release that then drops use below the low mark disarms it and runs the
 * drained callback. MemoryReservation moves only the difference between its old and new size
 * through the budget, and returns everything it holds when destroyed or move-assigned over.
 */
#include "platform/memory_budget.hpp"

#include <malloc.h>

#include <limits>

namespace pellorin::platform {

MemoryBudget::MemoryBudget(std::size_t limit, Drained drained)
    : limit_(limit), high_(limit / 8), low_(limit / 64), drained_(std::move(drained)) {}

bool MemoryBudget::take(std::size_t bytes) {
  // Checked first so that `limit_ - bytes` below cannot wrap.
  if (bytes > limit_) return false;
  std::size_t before = in_use_.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction so the sum cannot overflow: with limit 100, 90 in use and a take of
    // 20, 90 > 80 refuses. A failed exchange reloads `before`, so the check reruns on the current
    // value.
    if (before > limit_ - bytes) return false;
  } while (!in_use_.compare_exchange_weak(before, before + bytes, std::memory_order_relaxed));
  // The load comes first so that, once the trim is armed, takes do not keep writing the shared
  // flag.
  if (before + bytes > high_ && !trim_armed_.load(std::memory_order_relaxed)) {
    trim_armed_.store(true, std::memory_order_relaxed);
  }
  return true;
}

void MemoryBudget::give_back(std::size_t bytes) {
  const std::size_t after = in_use_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  // Only the release that ends a burst trims: one request's bodies never do, so the cost of the
  // trim is paid once per burst, not per request.
  if (after < low_ && trim_armed_.load(std::memory_order_relaxed) &&
      trim_armed_.exchange(false, std::memory_order_relaxed) && drained_) {
    // The exchange lets only one of several concurrent releases see the flag set, so drained_ runs
    // once per arming.
    drained_();
  }
}

void MemoryBudget::trim_allocator() { malloc_trim(0); }

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : budget_(std::move(other.budget_)), held_(other.held_), refused_(other.refused_) {
  // Zeroed so that the moved-from destructor gives nothing back.
  other.held_ = 0;
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    // Bytes this reservation held go back to the budget before it takes over the other's.
    release();
    budget_ = std::move(other.budget_);
    held_ = other.held_;
    refused_ = other.refused_;
    other.held_ = 0;
  }
  return *this;
}

bool MemoryReservation::grow_to(std::size_t total) {
  if (total <= held_) return true;
  // Only the growth is drawn, for example 50 when going from 100 to 150. Without a budget every
  // growth is granted. Once `refused_` is set, it is never cleared.
  if (budget_ && !budget_->take(total - held_)) {
    refused_ = true;
    return false;
  }
  held_ = total;
  return true;
}

bool MemoryReservation::grow_by(std::size_t bytes) {
  // Guards `held_ + bytes` against wrapping, so grow_by(SIZE_MAX) with 1 held is refused.
  if (bytes > std::numeric_limits<std::size_t>::max() - held_) {
    refused_ = true;
    return false;
  }
  return grow_to(held_ + bytes);
}

void MemoryReservation::trim_to(std::size_t total) {
  if (total >= held_) return;
  if (budget_) budget_->give_back(held_ - total);
  held_ = total;
}

}  // namespace pellorin::platform
