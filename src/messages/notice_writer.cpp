#include "messages/notice_writer.hpp"

#include <system_error>

#include "platform/thread_name.hpp"

namespace pellorin::messages {

NoticeWriter::NoticeWriter(MessageStorePtr store, const platform::Clock& clock)
    : store_(std::move(store)), clock_(clock) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without the thread nothing would ever store a notice: drop them at the door instead of
    // letting the queue grow.
    stopping_ = true;
  }
}

NoticeWriter::~NoticeWriter() { stop(); }

void NoticeWriter::post(RateLimitNotice notice) {
  // The store would refuse it anyway; queued, it could replace a pending notice it cannot stand
  // in for.
  if (!is_valid_retry_delay(notice.retry_delay_seconds)) return;
  std::string key = notice.provider + ":" + notice.target + ":" + notice.account;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    pending_.insert_or_assign(std::move(key), std::move(notice));
  }
  wake_.notify_one();
}

void NoticeWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::size_t NoticeWriter::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void NoticeWriter::run() {
  (void)platform::set_current_thread_name(kNoticeThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    // A stop still stores what was accepted before it.
    if (pending_.empty()) return;
    auto batch = std::move(pending_);
    pending_.clear();
    lock.unlock();
    for (const auto& [key, notice] : batch) {
      try {
        // The store keeps a failed save as its error, which the user sees; nothing else here
        // could act on it.
        (void)post_rate_limit_notice(*store_, notice, clock_);
      } catch (...) {
        // Only memory exhaustion gets here; that notice is lost, later ones are still written.
      }
    }
    lock.lock();
  }
}

}  // namespace pellorin::messages
