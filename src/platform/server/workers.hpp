// The threads that run requests, and take turns at polling.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/heap.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/memory_budget.hpp"
#include "platform/server/reply_channel.hpp"
#include "platform/thread_start.hpp"

namespace pellorin::platform::server {

// Idle workers beyond this many leave after kWorkerLinger without work; up to this many stay, so
// that a request seldom waits for a thread to start.
constexpr std::size_t kKeptIdleWorkers = 4;
constexpr std::chrono::seconds kWorkerLinger{10};
// How long a thread that has become idle looks for work before it sleeps.
constexpr std::chrono::microseconds kIdleSpin{100};

// A complete request for a worker: its body read whole (or the reason it could not be), and the
// channel its reply goes back through.
struct Job {
  std::shared_ptr<ReplyChannel> channel;
  HttpRequest request;
  std::optional<BodyReader::Error> body_failure;
  MemoryReservation held;
  bool head_only = false;
  // Called by the worker just before the reply's last piece goes: from then on the worker counts
  // as free, so that a client's next request, which may follow at once, finds it.
  std::function<void()> finishing;
  // The worker handed the whole reply on. A request dropped before that (its thread ran out of
  // memory, or it was never run) breaks its reply off, so that its connection does not wait for
  // a reply that will never come.
  bool answered = false;

  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (!answered && channel) channel->fail();
  }
};

// On a worker: answers the request and hands its reply to the poller, a streamed body piece by
// piece as the stream yields them.
void run_job(Job& job, const Router& router, const ServerLimits& limits, const FaultProbe& probe);

// The threads that run requests whose bodies are in, and take turns at polling. The thread that
// polls keeps for itself one request that became complete in its turn and hands the polling to an
// idle thread, so that the request starts at once rather than after another thread wakes; the
// others go to idle threads. The pool grows whenever no idle thread is free, because a streamed
// reply may hold its thread for minutes and no request should wait behind another; a few idle
// threads stay, so that a request seldom pays for a thread's start. The thread that called serve
// belongs to it too, and leaves only once the polling has ended.
class WorkerPool {
 public:
  using Run = std::function<void(Job&)>;
  // Polls until the turn is handed on (returning the request it kept) or the polling ends (null).
  using Poll = std::function<std::unique_ptr<Job>()>;

  WorkerPool(ThreadStarter start_thread, Run run, Poll poll)
      : start_thread_(std::move(start_thread)), run_(std::move(run)), poll_(std::move(poll)) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands the job to an idle thread, or to a new one; false when no thread could be started, the
  // job then still the caller's.
  bool submit(std::unique_ptr<Job>& job) {
    {
      std::unique_lock lock(mutex_);
      if (free_idle() > 0) {
        queue_.push_back(Task{std::move(job), false});
        offered_.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        work_.notify_one();
        return true;
      }
      ++workers_;
    }
    bool started = false;
    Job* first = job.get();
    try {
      auto work = [this, first] {
        Task task{std::unique_ptr<Job>(first), false};
        bool counted = false;
        while (perform(task, counted)) task = take(false, std::exchange(counted, false));
        leave();
      };
      if (start_thread_) {
        started = start_thread_(std::move(work));
      } else if (auto thread = platform::start_thread(std::move(work), kWorkerStackBytes)) {
        thread->detach();
        started = true;
      }
    } catch (...) {
      // No thread to be had (std::system_error) or no memory for one.
    }
    if (started) {
      [[maybe_unused]] Job* released = job.release();
    } else {
      std::lock_guard lock(mutex_);
      --workers_;
      left_.notify_all();
    }
    return started;
  }

  // On the polling thread: sets an idle thread aside to take the next turn; false when none is.
  bool reserve_turn() {
    std::lock_guard lock(mutex_);
    if (free_idle() == 0) return false;
    ++reserved_;
    return true;
  }

  // On the polling thread, its last touch of the poller's state: the thread set aside polls next.
  void hand_turn() {
    {
      std::lock_guard lock(mutex_);
      --reserved_;
      ++turns_;
      offered_.fetch_add(1, std::memory_order_relaxed);
    }
    work_.notify_one();
  }

  // On the polling thread: the polling has ended; the thread that called serve may return.
  void end_polling() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    work_.notify_all();
  }

  // On the thread that called serve: takes the first turn at polling, then works as the others
  // do until the polling has ended.
  void serve_until_ended() {
    Task task{nullptr, true};
    bool counted = false;
    while (perform(task, counted)) task = take(true, std::exchange(counted, false));
  }

  // Lets every worker go once its job is done, and waits until all have left.
  void close() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    work_.notify_all();
    left_.wait(lock, [this] { return workers_ == 0; });
  }

 private:
  // A request to run, or the next turn at polling; neither means the thread leaves.
  struct Task {
    std::unique_ptr<Job> job;
    bool poll = false;
  };

  // Runs the task; false when the thread should leave: it had none, or its turn at polling
  // ended the polling.
  bool perform(Task& task, bool& counted) {
    if (std::exchange(task.poll, false)) task.job = poll_();
    if (!task.job) return false;
    task.job->finishing = [this, &counted] {
      std::lock_guard lock(mutex_);
      ++idle_;
      counted = true;
    };
    try {
      run_(*task.job);
      task.job->answered = true;
    } catch (...) {
      // Out of memory outside the handler: this reply breaks off as the job goes, and the
      // thread serves on.
    }
    task.job.reset();
    // The job has let go of its memory: what the allocation reserve gave up meanwhile is taken
    // back while there is room.
    refill_allocation_reserve();
    return true;
  }

  // Idle threads not yet given a task or set aside for a turn. With the lock held.
  std::size_t free_idle() const {
    return idle_ - std::min(idle_, queue_.size() + reserved_ + turns_);
  }

  // The next task for a thread that has finished one (and `counted` itself free as its reply's
  // last piece went); none when the thread should leave. The thread that called serve (`home`)
  // never retires, and leaves once the polling has ended.
  Task take(bool home, bool counted) {
    std::unique_lock lock(mutex_);
    if (!counted) ++idle_;
    bool retired = false;
    bool spun = false;
    for (;;) {
      if (turns_ > 0) {
        --turns_;
        --idle_;
        return Task{nullptr, true};
      }
      if (!queue_.empty()) {
        Task next = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        return next;
      }
      if (home ? ended_ : closing_) break;
      if (!std::exchange(spun, true)) {
        spin_for_work(lock);
        continue;
      }
      if (work_.wait_for(lock, kWorkerLinger) == std::cv_status::timeout && !home &&
          queue_.empty() && turns_ == 0 && idle_ > kKeptIdleWorkers + reserved_) {
        retired = true;
        break;
      }
    }
    --idle_;
    // The last spare worker of a burst to leave hands the memory the burst's threads and
    // requests freed back to the system, so an idle router shrinks back to its resting size.
    if (retired && idle_ == kKeptIdleWorkers + reserved_) trim_on_leaving_ = true;
    return Task{};
  }

  // Before a thread that has just become idle sleeps, it looks for work a little while. A client
  // that sends its next request as soon as its reply is in (any client of one connection) has it
  // read by the polling thread within that while, and the turn at polling comes to this thread
  // without waking it: a thread woken on another core costs more than the whole reply.
  void spin_for_work(std::unique_lock<std::mutex>& lock) {
    const std::size_t seen = offered_.load(std::memory_order_relaxed);
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kIdleSpin;
    while (offered_.load(std::memory_order_relaxed) == seen &&
           std::chrono::steady_clock::now() < until) {
      __builtin_ia32_pause();
    }
    lock.lock();
  }

  // A worker's last touch of the pool: close() may return as soon as the lock is free.
  void leave() {
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      trim = std::exchange(trim_on_leaving_, false);
      --workers_;
      left_.notify_all();
    }
    // Nothing of the pool is touched from here on.
    if (trim) MemoryBudget::trim_allocator();
  }

  ThreadStarter start_thread_;
  Run run_;
  Poll poll_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable left_;
  std::deque<Task> queue_;  // handed over, not yet taken by a thread counted idle
  std::size_t idle_ = 0;
  std::size_t reserved_ = 0;  // idle threads set aside for the next turn at polling
  // Turns at polling handed on and not yet taken: counted, not queued, so that handing the turn
  // on never allocates.
  std::size_t turns_ = 0;
  // Counts every task offered (a request queued, a turn handed on), so that a spinning thread
  // sees one come without the lock.
  std::atomic<std::size_t> offered_{0};
  std::size_t workers_ = 0;  // threads the pool started that have not left
  bool closing_ = false;
  bool ended_ = false;
  bool trim_on_leaving_ = false;
};

}  // namespace pellorin::platform::server
