// The message store's notice writer: notices are written on a thread of its own, so that a
// request never waits for the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "messages/message_store.hpp"
#include "messages/rate_limit_notice.hpp"
#include "platform/clock.hpp"

namespace pellorin::messages {

// Linux keeps 15 bytes of a thread name.
inline constexpr std::string_view kNoticeThreadName = "router-notices";

// The message store's notice writer: one thread, started with the router state, fed by a queue
// that holds at most one pending notice per provider, target and account (a later notice
// replaces a pending one, as the store itself would). Posting never touches the store's lock.
class NoticeWriter {
 public:
  // Starts the thread. The clock gives the notices' times.
  explicit NoticeWriter(MessageStorePtr store,
                        const platform::Clock& clock = platform::system_clock());
  // Stops as stop() does.
  ~NoticeWriter();
  NoticeWriter(const NoticeWriter&) = delete;
  NoticeWriter& operator=(const NoticeWriter&) = delete;

  // Queues the notice and returns at once. Dropped after stop(), or when the thread could not be
  // started.
  void post(RateLimitNotice notice);

  // Stores every queued notice, then ends the thread and joins it. Later calls do nothing.
  void stop();

  // How many notices wait for the thread to take them.
  std::size_t pending() const;

 private:
  void run();

  const MessageStorePtr store_;
  const platform::Clock& clock_;
  // A leaf lock (main/state/lock_order.hpp): held only to add to or take the queue, never while the
  // store is written.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Keyed by the text whose digest is the notice's id.
  std::map<std::string, RateLimitNotice> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pellorin::messages
