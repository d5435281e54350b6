// Data that can be reached only with its lock held.
//
// A Guarded<T> owns a T and a lock; the only way to the T is a handle that holds the lock for
// as long as it lives, so no code can read or change the data without it, and no comment has
// to say "the caller holds the lock". The lock order between different Guarded objects is
// written down in src/main/state/lock_order.hpp.
//
// Guarded<T> waits on a FairMutex: first come first served, cancellable, and allowed to be held
// across waits and file work. Guarded<T, std::mutex> is for leaves: locks held only for
// constant work (or a bounded local file write) and never while another lock is taken.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/cancel_token.hpp"
#include "platform/fair_mutex.hpp"

namespace pellorin::platform {

// Holds a lock and the data it guards; releases the lock when destroyed. Movable, not
// copyable; the Guarded it came from must outlive it.
template <typename T, typename Lock>
class Locked {
 public:
  Locked(Lock lock, T& value) : lock_(std::move(lock)), value_(&value) {}

  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  Lock lock_;
  T* value_;
};

template <typename T, typename Mutex = FairMutex>
class Guarded;

template <typename T>
class Guarded<T, FairMutex> {
 public:
  using Handle = Locked<T, FairMutex::Guard>;
  using ConstHandle = Locked<const T, FairMutex::Guard>;

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits in arrival order; fails with Cancelled when the token has fired or fires while
  // waiting, and then nothing is held.
  std::expected<Handle, Cancelled> lock(const CancelToken& token) {
    auto guard = mutex_.lock(token);
    if (!guard) return std::unexpected(guard.error());
    return Handle(std::move(*guard), value_);
  }
  std::expected<ConstHandle, Cancelled> lock(const CancelToken& token) const {
    auto guard = mutex_.lock(token);
    if (!guard) return std::unexpected(guard.error());
    return ConstHandle(std::move(*guard), value_);
  }

  // The handle only when the lock is free and nobody is queued for it.
  std::optional<Handle> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Handle(std::move(*guard), value_);
  }

  bool is_locked() const { return mutex_.is_locked(); }
  // Threads queued in lock(), not counting the holder.
  std::size_t waiters() const { return mutex_.waiters(); }

 private:
  mutable FairMutex mutex_;
  T value_;
};

template <typename T>
class Guarded<T, std::mutex> {
 public:
  using Handle = Locked<T, std::unique_lock<std::mutex>>;
  using ConstHandle = Locked<const T, std::unique_lock<std::mutex>>;

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Handle lock() { return Handle(std::unique_lock(mutex_), value_); }
  ConstHandle lock() const { return ConstHandle(std::unique_lock(mutex_), value_); }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace pellorin::platform
