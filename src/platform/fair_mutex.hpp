// A first-come-first-served mutex whose waits end when the waiter's CancelToken fires.
//
// Unlike std::mutex it may be held across blocking waits and released on any thread, and a
// release hands the lock straight to the longest waiting thread, so nobody can barge in
// between (not even try_lock()).
//
// A waiter spins for its turn a few microseconds before it sleeps, and a release that finds the
// next waiter still spinning hands the lock over with a store, not a wake-up; while one holder
// works, the release also wakes the waiter next in line so that it spins by the time its turn
// comes. Under contention with short sections most grants then cost no sleep and no system call
// on the lock's path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <mutex>
#include <optional>

#include "platform/cancel_token.hpp"

namespace pellorin::platform {

class FairMutex {
 public:
  // Holds the lock; releases it when destroyed or on unlock(). The mutex must outlive it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class FairMutex;
    explicit Guard(FairMutex* mutex) : mutex_(mutex) {}
    FairMutex* mutex_;
  };

  // How long a waiter spins before it sleeps: long enough for a holder with a short section to
  // finish, far shorter than a sleep and a wake-up cost the lock.
  static constexpr std::chrono::nanoseconds kDefaultSpin = std::chrono::microseconds(4);

  FairMutex() : FairMutex(kDefaultSpin) {}
  explicit FairMutex(std::chrono::nanoseconds spin) : spin_(spin) {}
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  // Waits for the lock in arrival order. Fails with Cancelled if the token has fired on entry
  // or fires while waiting; a waiter that gives up leaves the queue, and if the lock had just
  // been handed to it, passes it on to the next waiter.
  std::expected<Guard, Cancelled> lock(const CancelToken& token);
  // Takes the lock only if it is free and nobody is queued for it.
  std::optional<Guard> try_lock();

  bool is_locked() const;
  // Threads queued in lock(), not counting the holder.
  std::size_t waiters() const;
  // Those of the waiters that have stopped spinning and sleep.
  std::size_t sleepers() const;

 private:
  // A waiter's word, changed by atomic bit operations. No bit: the waiter runs (spins). kParked:
  // it sleeps on the word, or is about to, and whoever clears or adds a bit wakes it. kGranted:
  // the lock is its (set under `mutex_`, with the waiter taken off the queue). kCancelled: its
  // token fired while it was registered.
  struct Waiter {
    static constexpr std::uint32_t kParked = 1;
    static constexpr std::uint32_t kGranted = 2;
    static constexpr std::uint32_t kCancelled = 4;
    std::atomic<std::uint32_t> state{0};
  };
  // Words to wake once `mutex_` is released: the new holder if it sleeps, and the waiter now next
  // in line if it sleeps, so that it spins while the new holder works.
  struct Wakes {
    std::atomic<std::uint32_t>* granted = nullptr;
    std::atomic<std::uint32_t>* next = nullptr;
    void run() const;
  };

  // Spins until the waiter's word has a bit, its token fires or the spin is spent; the word.
  std::uint32_t spin_for_turn(const Waiter& self, const CancelToken& token) const;
  // Requires `mutex_` held. Passes the lock to the head waiter, or frees it.
  [[nodiscard]] Wakes release_locked();
  void release();

  const std::chrono::nanoseconds spin_;
  mutable std::mutex mutex_;
  // Invariant: the queue is empty whenever the lock is free, since a release hands the lock
  // to the head waiter without freeing it.
  bool locked_ = false;
  std::list<Waiter*> queue_;
};

}  // namespace pellorin::platform
