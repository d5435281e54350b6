#include "platform/fair_mutex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace pellorin::platform {
namespace {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
              sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while `word` holds `expected`; may return early for no reason, so callers loop.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Called once `mutex_` is released, so the woken thread does not run into it. By then the
// waiter may have seen its word change, returned and left the word's stack frame: a private
// futex wake only keys the address and touches no memory there, and a wait that a stray wake
// reaches re-checks its word and sleeps again.
void futex_wake(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

FairMutex::Guard::Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

FairMutex::Guard& FairMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

FairMutex::Guard::~Guard() { unlock(); }

void FairMutex::Guard::unlock() {
  if (FairMutex* mutex = std::exchange(mutex_, nullptr)) mutex->release();
}

std::expected<FairMutex::Guard, Cancelled> FairMutex::lock(const CancelToken& token) {
  Waiter self;
  std::list<Waiter*>::iterator place;
  {
    std::lock_guard lock(mutex_);
    if (token.is_cancelled()) return std::unexpected(Cancelled{});
    if (!locked_) {
      locked_ = true;
      return Guard(this);
    }
    place = queue_.insert(queue_.end(), &self);
  }
  // Registered only before the first sleep: a spinning waiter reads its token itself. Declared
  // after `self`, so it is dropped (waiting out a callback that is running) before `self` goes.
  CancelRegistration on_cancel;
  bool registered = false;
  std::uint32_t seen = 0;
  for (;;) {
    seen = spin_for_turn(self, token);
    if (seen != 0 || token.is_cancelled()) break;
    if (!registered) {
      // On a token that has fired meanwhile this runs at once, here, and sets kCancelled.
      on_cancel = token.on_cancel([&self] {
        if (self.state.fetch_or(Waiter::kCancelled) & Waiter::kParked) futex_wake(self.state);
      });
      registered = true;
    }
    // Bits are only added to a running waiter's word, so a failed exchange leaves the grant or
    // the cancellation that came in `seen`.
    if (!self.state.compare_exchange_strong(seen, Waiter::kParked)) break;
    while (self.state.load(std::memory_order_acquire) == Waiter::kParked) {
      futex_wait(self.state, Waiter::kParked);
    }
    // Woken to spin (next in line), or granted, or cancelled: the spin reads which.
  }
  if (!(seen & Waiter::kCancelled) && !token.is_cancelled()) return Guard(this);
  Wakes wakes;
  {
    std::lock_guard lock(mutex_);
    if (self.state.load(std::memory_order_acquire) & Waiter::kGranted) {
      // release_locked() already took us off the queue; pass the lock on rather than keep it.
      wakes = release_locked();
    } else {
      queue_.erase(place);
    }
  }
  wakes.run();
  return std::unexpected(Cancelled{});
}

std::uint32_t FairMutex::spin_for_turn(const Waiter& self, const CancelToken& token) const {
  // The clock is read once per round of pauses: a pause takes from a few to over a hundred
  // cycles depending on the processor, so a count alone would not bound the time.
  constexpr int kPausesPerClockRead = 32;
  const auto until = std::chrono::steady_clock::now() + spin_;
  for (;;) {
    for (int i = 0; i < kPausesPerClockRead; ++i) {
      if (const std::uint32_t seen = self.state.load(std::memory_order_acquire); seen != 0) {
        return seen;
      }
      cpu_pause();
    }
    if (token.is_cancelled() || std::chrono::steady_clock::now() >= until) {
      return self.state.load(std::memory_order_acquire);
    }
  }
}

std::optional<FairMutex::Guard> FairMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool FairMutex::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::size_t FairMutex::waiters() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t FairMutex::sleepers() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(queue_, [](const Waiter* waiter) {
    return (waiter->state.load(std::memory_order_acquire) & Waiter::kParked) != 0;
  }));
}

FairMutex::Wakes FairMutex::release_locked() {
  if (queue_.empty()) {
    locked_ = false;
    return {};
  }
  Waiter* granted = queue_.front();
  queue_.pop_front();
  Wakes wakes;
  if (granted->state.fetch_or(Waiter::kGranted) & Waiter::kParked) wakes.granted = &granted->state;
  if (!queue_.empty()) {
    Waiter* next = queue_.front();
    if (next->state.fetch_and(~Waiter::kParked) & Waiter::kParked) wakes.next = &next->state;
  }
  return wakes;
}

void FairMutex::Wakes::run() const {
  if (granted) futex_wake(*granted);
  if (next) futex_wake(*next);
}

void FairMutex::release() {
  Wakes wakes;
  {
    std::lock_guard lock(mutex_);
    wakes = release_locked();
  }
  wakes.run();
}

}  // namespace pellorin::platform
