#include "platform/semaphore.hpp"

#include <limits>
#include <utility>

namespace pellorin::platform {
namespace {

constexpr std::size_t kMaxPermits = std::numeric_limits<std::size_t>::max();

}  // namespace

Semaphore::Permit::Permit(Permit&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)),
      count_(std::exchange(other.count_, 0)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  Semaphore* semaphore = std::exchange(semaphore_, nullptr);
  const std::size_t count = std::exchange(count_, 0);
  if (semaphore && count > 0) semaphore->give_back(count);
}

void Semaphore::Permit::forget() {
  semaphore_ = nullptr;
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : available_(permits) {}

std::expected<Semaphore::Permit, AcquireError> Semaphore::acquire(const CancelToken& token,
                                                                  std::size_t count) {
  Waiter self(count);
  // Registered before taking `mutex_` and dropped after releasing it (declaration order): the
  // callback takes `mutex_`, and runs at once on this thread if the token has already fired.
  CancelRegistration on_cancel = token.on_cancel([this, &self] {
    std::lock_guard guard(mutex_);
    self.wake.notify_one();
  });
  std::unique_lock lock(mutex_);
  if (closed_) return std::unexpected(AcquireError::kClosed);
  if (token.is_cancelled()) return std::unexpected(AcquireError::kCancelled);
  if (queue_.empty() && count <= available_) {
    available_ -= count;
    return Permit(this, count);
  }
  auto place = queue_.insert(queue_.end(), &self);
  self.wake.wait(lock, [&] { return self.granted || closed_ || token.is_cancelled(); });
  if (self.granted) {
    if (!token.is_cancelled()) return Permit(this, count);
    // Granted and cancelled at once: the waiter gives up, so the permits go to the others.
    available_ += count;
    grant_waiters_locked();
    return std::unexpected(AcquireError::kCancelled);
  }
  queue_.erase(place);
  if (closed_) return std::unexpected(AcquireError::kClosed);
  // A head waiter that gives up may have been holding back those behind it.
  grant_waiters_locked();
  return std::unexpected(AcquireError::kCancelled);
}

std::expected<Semaphore::Permit, AcquireError> Semaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(AcquireError::kClosed);
  if (!queue_.empty() || count > available_) return std::unexpected(AcquireError::kNoPermits);
  available_ -= count;
  return Permit(this, count);
}

void Semaphore::add_permits(std::size_t count) { give_back(count); }

void Semaphore::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // Each waiter takes itself off the queue when it wakes.
  for (Waiter* waiter : queue_) waiter->wake.notify_one();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Semaphore::grant_waiters_locked() {
  if (closed_) return;
  while (!queue_.empty() && queue_.front()->count <= available_) {
    Waiter* next = queue_.front();
    queue_.pop_front();
    available_ -= next->count;
    next->granted = true;
    // Notified under `mutex_`: once the waiter sees `granted` it may return and destroy `wake`.
    next->wake.notify_one();
  }
}

void Semaphore::give_back(std::size_t count) {
  std::lock_guard lock(mutex_);
  // Saturates rather than wraps: an absurd add_permits() must not turn into zero permits.
  available_ = count > kMaxPermits - available_ ? kMaxPermits : available_ + count;
  grant_waiters_locked();
}

}  // namespace pellorin::platform
