#include "platform/cancel_timer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_name.hpp"

namespace pellorin::platform {
namespace {

// The deadlines of the process, earliest first, and the thread that fires them. A token is fired
// outside the lock: its callbacks may take locks of their own.
class TimerThread {
 public:
  static TimerThread& instance() {
    static TimerThread timer;
    return timer;
  }

  std::uint64_t add(const CancelToken& token, MonotonicTime deadline) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    const std::uint64_t id = ++last_id_;
    auto entry = deadlines_.emplace(deadline, Entry{id, token});
    by_id_.emplace(id, entry);
    if (entry == deadlines_.begin()) changed_.notify_one();
    return id;
  }

  // Takes a deadline back. When its token is being fired at this moment, waits until that is
  // done, so the caller's token is never fired after this returns.
  void remove(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    if (auto found = by_id_.find(id); found != by_id_.end()) {
      deadlines_.erase(found->second);
      by_id_.erase(found);
      return;
    }
    if (firing_thread_ == std::this_thread::get_id()) return;
    fired_.wait(lock, [&] { return firing_id_ != id; });
  }

 private:
  struct Entry {
    std::uint64_t id;
    CancelToken token;
  };
  using Deadlines = std::multimap<MonotonicTime, Entry>;

  TimerThread() = default;
  ~TimerThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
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

  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable fired_;
  Deadlines deadlines_;
  std::map<std::uint64_t, Deadlines::iterator> by_id_;
  std::uint64_t last_id_ = 0;
  std::uint64_t firing_id_ = 0;
  std::thread::id firing_thread_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

ScheduledCancel::~ScheduledCancel() { reset(); }

ScheduledCancel::ScheduledCancel(ScheduledCancel&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

ScheduledCancel& ScheduledCancel::operator=(ScheduledCancel&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ScheduledCancel::reset() {
  if (id_ != 0) TimerThread::instance().remove(std::exchange(id_, 0));
}

ScheduledCancel cancel_at(const CancelToken& token, MonotonicTime deadline) {
  return ScheduledCancel(TimerThread::instance().add(token, deadline));
}

}  // namespace pellorin::platform
