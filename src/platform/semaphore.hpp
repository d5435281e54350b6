// A counting semaphore with first-come-first-served waits that end when the waiter's
// CancelToken fires or the semaphore is closed.
//
// Strictly FIFO: a waiter at the head that needs more permits than are free holds back every
// waiter behind it, even those that would fit, so a large request is never starved by a stream
// of small ones. try_acquire() respects the queue too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <list>
#include <mutex>

#include "platform/cancel_token.hpp"

namespace pellorin::platform {

enum class AcquireError {
  kCancelled,  // the waiter's token fired
  kClosed,     // the semaphore is closed
  kNoPermits,  // try_acquire() only: it would have had to wait
};

class Semaphore {
 public:
  // Holds permits taken from a semaphore and gives them back when destroyed. The semaphore
  // must outlive it. A moved-from permit holds nothing.
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    std::size_t count() const { return count_; }
    // Gives the permits back now.
    void release();
    // Drops the permits without giving them back: the semaphore has that many fewer for good.
    void forget();

   private:
    friend class Semaphore;
    Permit(Semaphore* semaphore, std::size_t count) : semaphore_(semaphore), count_(count) {}
    Semaphore* semaphore_;
    std::size_t count_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits in arrival order for `count` permits. Fails at once with kClosed on a closed
  // semaphore and with kCancelled on a fired token (closed is reported first); fails the same
  // way if either happens while waiting. Asking for 0 permits succeeds at once when not closed.
  std::expected<Permit, AcquireError> acquire(const CancelToken& token, std::size_t count = 1);
  // Takes `count` permits only if they are free and nobody is queued: kNoPermits otherwise,
  // kClosed on a closed semaphore.
  std::expected<Permit, AcquireError> try_acquire(std::size_t count = 1);

  // Adds permits that were never handed out (the counterpart of Permit::forget()).
  void add_permits(std::size_t count);
  // Wakes every waiter with kClosed and refuses all later acquires. Permits already held stay
  // valid and are still given back. Closing twice does nothing.
  void close();

  bool is_closed() const;
  // Permits not held by anyone. Some may be earmarked for the head waiter that needs more.
  std::size_t available() const;
  // Threads queued in acquire().
  std::size_t waiters() const;

 private:
  struct Waiter {
    explicit Waiter(std::size_t wanted) : count(wanted) {}
    std::size_t count;
    std::condition_variable wake;
    bool granted = false;
  };

  // Require `mutex_` held.
  void grant_waiters_locked();
  void give_back(std::size_t count);

  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  std::list<Waiter*> queue_;
};

}  // namespace pellorin::platform
