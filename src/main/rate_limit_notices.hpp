// What dispatch does when a provider rate-limits an upstream account: decide whether the limit
// holds for one model or for the whole account, and tell the user through a notice in the
// message store, written on a thread of its own so that the request never waits for the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/profile_connection.hpp"
#include "messages/message_store.hpp"
#include "messages/rate_limit_notice.hpp"
#include "platform/clock.hpp"

namespace pellorin::main {

// Linux keeps 15 bytes of a thread name.
inline constexpr std::string_view kNoticeThreadName = "router-notices";

// The message store's notice writer: one thread, started with the router state, fed by a queue
// that holds at most one pending notice per provider, target and account (a later notice
// replaces a pending one, as the store itself would). Posting never touches the store's lock.
class NoticeWriter {
 public:
  // Starts the thread. The clock gives the notices' times.
  explicit NoticeWriter(messages::MessageStorePtr store,
                        const platform::Clock& clock = platform::system_clock());
  // Stops as stop() does.
  ~NoticeWriter();
  NoticeWriter(const NoticeWriter&) = delete;
  NoticeWriter& operator=(const NoticeWriter&) = delete;

  // Queues the notice and returns at once. Dropped after stop(), or when the thread could not be
  // started.
  void post(messages::RateLimitNotice notice);

  // Stores every queued notice, then ends the thread and joins it. Later calls do nothing.
  void stop();

  // How many notices wait for the thread to take them.
  std::size_t pending() const;

 private:
  void run();

  const messages::MessageStorePtr store_;
  const platform::Clock& clock_;
  // A leaf lock (main/lock_order.hpp): held only to add to or take the queue, never while the
  // store is written.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Keyed by the text whose digest is the notice's id.
  std::map<std::string, messages::RateLimitNotice> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

// Whether a provider's 429 body announces a limit on the whole account. Only a body whose
// "error" object has the code "request_quota_exceeded" and the param "quota" (both compared
// after ASCII lower-casing) and a message that names no account-wide scope is model-scoped;
// everything else, bodies that are not JSON included, is account-wide.
bool rate_limit_is_account_wide(std::string_view body);

// Composes the notice of a rate-limit cooldown on the connection and hands it to the writer.
// `model` is given exactly when the cooldown holds for that one model; `from_retry_after` says
// whether the delay is the provider's Retry-After or the router's own estimate. Never waits and
// never fails: a delay the store refuses is dropped there.
void post_rate_limit_message(NoticeWriter& notices, const config::ProfileConnection& connection,
                             double delay_seconds, bool from_retry_after,
                             std::optional<std::string_view> model);

}  // namespace pellorin::main
