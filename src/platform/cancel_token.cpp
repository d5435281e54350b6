#include "platform/cancel_token.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace pellorin::platform {

namespace detail {

struct CancelState {
  std::mutex mutex;
  // Set under `mutex`; read without it by is_cancelled().
  std::atomic<bool> cancelled{false};
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback being run by cancel() (0 when none) and the thread running it, so that an
  // unregistering thread knows whether it must wait for the callback to return.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callback_done;
  // A child's registration with its parent; it unregisters when the child's state goes.
  CancelRegistration parent_link;
};

namespace {

void fire(CancelState& state) {
  std::unique_lock lock(state.mutex);
  if (state.cancelled.load(std::memory_order_relaxed)) return;
  state.cancelled.store(true, std::memory_order_release);
  state.running_thread = std::this_thread::get_id();
  // Callbacks run without the lock held: they take other locks (a waiter's mutex) and may
  // register or unregister callbacks on this very token.
  while (!state.callbacks.empty()) {
    auto node = state.callbacks.extract(state.callbacks.begin());
    state.running_id = node.key();
    lock.unlock();
    try {
      node.mapped()();
    } catch (...) {
      // Swallowed so one faulty callback cannot leave other waiters asleep.
    }
    node = {};
    lock.lock();
    state.running_id = 0;
    state.callback_done.notify_all();
  }
}

}  // namespace
}  // namespace detail

CancelRegistration::CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::~CancelRegistration() { reset(); }

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelRegistration::reset() {
  if (!state_) return;
  std::shared_ptr<detail::CancelState> state = std::move(state_);
  const std::uint64_t id = std::exchange(id_, 0);
  std::unique_lock lock(state->mutex);
  auto node = state->callbacks.extract(id);
  if (node.empty() && state->running_id == id &&
      state->running_thread != std::this_thread::get_id()) {
    state->callback_done.wait(lock, [&] { return state->running_id != id; });
  }
  lock.unlock();
  // `node` (the callback and what it captured) is destroyed here, outside the lock.
}

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

CancelToken::CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}

CancelToken CancelToken::never() { return CancelToken(nullptr); }

CancelToken CancelToken::child() const {
  CancelToken child;
  if (!state_) return child;
  // The parent holds the child only weakly: a request's token must not outlive the request
  // just because the server's token is still around.
  std::weak_ptr<detail::CancelState> weak = child.state_;
  child.state_->parent_link = on_cancel([weak] {
    if (auto state = weak.lock()) detail::fire(*state);
  });
  return child;
}

void CancelToken::cancel() const {
  // Held for the whole firing: a callback may destroy the very token it was fired through.
  if (std::shared_ptr<detail::CancelState> state = state_) detail::fire(*state);
}

bool CancelToken::is_cancelled() const {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
  if (!state_ || !callback) return {};
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    lock.unlock();
    try {
      callback();
    } catch (...) {
      // Same rule as when the token fires later.
    }
    return {};
  }
  const std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return CancelRegistration(state_, id);
}

}  // namespace pellorin::platform
