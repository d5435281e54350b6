/*
 * Fires every deadline in the process from one lazily started thread. cancel_at files each
 * deadline under a fresh id in a time-ordered multimap plus an id index, and run() sleeps until
 * the earliest, takes it out and fires its token with the mutex released. ScheduledCancel keeps
 * the id and calls remove(), which erases a pending entry or waits on fired_ while that entry is
 * being fired on another thread.
 */
#include "platform/cancel_timer.hpp"

#include <utility>

#include "platform/thread_name.hpp"

namespace pellorin::platform {

CancelTimer::~CancelTimer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

CancelTimer& CancelTimer::process() {
  static CancelTimer timer;
  return timer;
}

ScheduledCancel CancelTimer::cancel_at(const CancelToken& token, MonotonicTime deadline) {
  std::lock_guard lock(mutex_);
  // Ids start at 1, leaving 0 to mean nothing set in ScheduledCancel and nothing firing in
  // firing_id_.
  const std::uint64_t id = ++last_id_;
  auto entry = deadlines_.emplace(deadline, Entry{id, token});
  by_id_.emplace(id, entry);
  if (thread_.joinable()) {
    if (entry == deadlines_.begin()) changed_.notify_one();
  } else if (auto started = start_helper_thread(start_thread_, [this] { run(); })) {
    thread_ = std::move(*started);
  }
  return ScheduledCancel(this, id);
}

void CancelTimer::remove(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (auto found = by_id_.find(id); found != by_id_.end()) {
    deadlines_.erase(found->second);
    by_id_.erase(found);
    return;
  }
  // From inside the token's own callback, the timer thread would otherwise wait for itself
  // forever.
  if (firing_thread_ == std::this_thread::get_id()) return;
  // Absent from the index, the entry has already fired or is firing now; unless firing_id_ equals
  // this id, the wait returns at once.
  fired_.wait(lock, [&] { return firing_id_ != id; });
}

// A token is fired outside the lock: its callbacks may take locks of their own.
void CancelTimer::run() {
  (void)set_current_thread_name("cancel-timer");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (deadlines_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto earliest = deadlines_.begin();
    // A copy: the entry may be taken back while this waits.
    const MonotonicTime due_at = earliest->first;
    if (std::chrono::steady_clock::now() < due_at) {
      changed_.wait_until(lock, due_at);
      continue;
    }
    // Taken out before unlocking, so a remove() meanwhile misses the index and waits on firing_id_
    // instead of erasing a stale iterator.
    Entry due = std::move(earliest->second);
    by_id_.erase(due.id);
    deadlines_.erase(earliest);
    firing_id_ = due.id;
    firing_thread_ = std::this_thread::get_id();
    lock.unlock();
    due.token.cancel();
    lock.lock();
    firing_id_ = 0;
    fired_.notify_all();
  }
}

ScheduledCancel::~ScheduledCancel() { reset(); }

ScheduledCancel::ScheduledCancel(ScheduledCancel&& other) noexcept
    : timer_(std::exchange(other.timer_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ScheduledCancel& ScheduledCancel::operator=(ScheduledCancel&& other) noexcept {
  if (this != &other) {
    reset();
    timer_ = std::exchange(other.timer_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ScheduledCancel::reset() {
  if (id_ != 0) timer_->remove(std::exchange(id_, 0));
  timer_ = nullptr;
}

ScheduledCancel cancel_at(const CancelToken& token, MonotonicTime deadline) {
  return CancelTimer::process().cancel_at(token, deadline);
}

}  // namespace pellorin::platform
