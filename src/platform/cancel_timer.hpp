// Time limits on blocking work that watches a CancelToken: the token fires at a deadline unless
// the work ends first. One timer thread, started on first use, serves every limit in the process,
// so setting one costs a lock and a map insert rather than a thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/thread_start.hpp"

namespace pellorin::platform {

class CancelTimer;

// Keeps one deadline set; destroying it (or reset()) takes the deadline back, so a token whose
// work ended in time is never fired by it. After reset() or destruction returns the token is not
// fired by this deadline any more.
class ScheduledCancel {
 public:
  ScheduledCancel() = default;
  ~ScheduledCancel();
  ScheduledCancel(ScheduledCancel&& other) noexcept;
  ScheduledCancel& operator=(ScheduledCancel&& other) noexcept;
  ScheduledCancel(const ScheduledCancel&) = delete;
  ScheduledCancel& operator=(const ScheduledCancel&) = delete;

  void reset();

 private:
  friend class CancelTimer;
  ScheduledCancel(CancelTimer* timer, std::uint64_t id) : timer_(timer), id_(id) {}

  CancelTimer* timer_ = nullptr;
  std::uint64_t id_ = 0;  // 0: nothing set
};

// The deadlines, earliest first, and the thread that fires them, started by the first deadline
// set. A deadline set while the thread cannot be started (the process may hold no more threads)
// is kept all the same: each later deadline tries the start again, and once the thread runs it
// fires every deadline that has passed at once. Setting a deadline never throws for want of a
// thread.
class CancelTimer {
 public:
  // The thread is started by `start_thread`, or with the helper stack when it is empty.
  explicit CancelTimer(ThreadStart start_thread = {}) : start_thread_(std::move(start_thread)) {}
  // Stops the thread. Every ScheduledCancel of this timer must have gone first.
  ~CancelTimer();
  CancelTimer(const CancelTimer&) = delete;
  CancelTimer& operator=(const CancelTimer&) = delete;

  // The process's timer, which cancel_at uses.
  static CancelTimer& process();

  // Fires `token` at `deadline` (at once when it has passed), unless the result is dropped first.
  [[nodiscard]] ScheduledCancel cancel_at(const CancelToken& token, MonotonicTime deadline);

 private:
  friend class ScheduledCancel;
  struct Entry {
    std::uint64_t id;
    CancelToken token;
  };
  using Deadlines = std::multimap<MonotonicTime, Entry>;

  // Takes a deadline back. When its token is being fired at this moment, waits until that is
  // done, so the caller's token is never fired after this returns.
  void remove(std::uint64_t id);
  void run();

  ThreadStart start_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable fired_;
  Deadlines deadlines_;
  std::map<std::uint64_t, Deadlines::iterator> by_id_;
  std::uint64_t last_id_ = 0;
  std::uint64_t firing_id_ = 0;
  std::thread::id firing_thread_;
  bool stopping_ = false;
  Thread thread_;
};

// Fires `token` at `deadline` (at once when it has passed), unless the result is dropped first.
[[nodiscard]] ScheduledCancel cancel_at(const CancelToken& token, MonotonicTime deadline);

}  // namespace pellorin::platform
