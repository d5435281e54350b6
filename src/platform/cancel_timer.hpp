// Time limits on blocking work that watches a CancelToken: the token fires at a deadline unless
// the work ends first. One timer thread, started on first use, serves every limit in the process,
// so setting one costs a lock and a map insert rather than a thread.
#pragma once

#include <cstdint>

#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"

namespace pellorin::platform {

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
  friend ScheduledCancel cancel_at(const CancelToken& token, MonotonicTime deadline);
  explicit ScheduledCancel(std::uint64_t id) : id_(id) {}

  std::uint64_t id_ = 0;  // 0: nothing set
};

// Fires `token` at `deadline` (at once when it has passed), unless the result is dropped first.
[[nodiscard]] ScheduledCancel cancel_at(const CancelToken& token, MonotonicTime deadline);

}  // namespace pellorin::platform
