// A first-come-first-served mutex whose waits end when the waiter's CancelToken fires.
//
// Unlike std::mutex it may be held across blocking waits and released on any thread, and a
// release hands the lock straight to the longest waiting thread, so nobody can barge in
// between (not even try_lock()).
#pragma once

#include <condition_variable>
#include <cstddef>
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

  FairMutex() = default;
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

 private:
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
  };

  // Requires `mutex_` held. Passes the lock to the head waiter, or frees it.
  void release_locked();
  void release();

  mutable std::mutex mutex_;
  // Invariant: the queue is empty whenever the lock is free, since a release hands the lock
  // to the head waiter without freeing it.
  bool locked_ = false;
  std::list<Waiter*> queue_;
};

}  // namespace pellorin::platform
