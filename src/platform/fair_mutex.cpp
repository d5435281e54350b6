#include "platform/fair_mutex.hpp"

#include <utility>

namespace pellorin::platform {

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
  // Registered before taking `mutex_`: on a token that has already fired the callback runs at
  // once on this thread and takes `mutex_` itself. For the same reason the registration is
  // dropped only after `mutex_` is released (it is declared before `lock`).
  CancelRegistration on_cancel = token.on_cancel([this, &self] {
    std::lock_guard guard(mutex_);
    self.wake.notify_one();
  });
  std::unique_lock lock(mutex_);
  if (token.is_cancelled()) return std::unexpected(Cancelled{});
  if (!locked_) {
    locked_ = true;
    return Guard(this);
  }
  auto place = queue_.insert(queue_.end(), &self);
  self.wake.wait(lock, [&] { return self.granted || token.is_cancelled(); });
  if (!token.is_cancelled()) return Guard(this);
  if (self.granted) {
    // release_locked() already took us off the queue; pass the lock on rather than keep it.
    release_locked();
  } else {
    queue_.erase(place);
  }
  return std::unexpected(Cancelled{});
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

void FairMutex::release_locked() {
  if (queue_.empty()) {
    locked_ = false;
    return;
  }
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  // Notified under `mutex_`: once the waiter sees `granted` it may return and destroy `wake`.
  next->wake.notify_one();
}

void FairMutex::release() {
  std::lock_guard lock(mutex_);
  release_locked();
}

}  // namespace pellorin::platform
