#include <sys/epoll.h>

#include "platform/saturating.hpp"
#include "platform/server/poller.hpp"

namespace pellorin::platform::server {

// The time `bytes` may take at `rate` bytes per second, in whole milliseconds rounded up.
std::chrono::milliseconds transfer_allowance(std::size_t bytes, std::size_t rate) {
  const std::uint64_t per_second = std::max<std::size_t>(rate, 1);
  const std::uint64_t millis = saturating_mul<std::uint64_t>(bytes, 1000);
  const std::uint64_t allowed = millis / per_second + (millis % per_second != 0 ? 1 : 0);
  constexpr std::uint64_t kCap = 7ull * 24 * 3600 * 1000;  // keeps deadlines far from overflow
  return std::chrono::milliseconds(std::min(allowed, kCap));
}

// The time from `now` to `deadline` as a poll timeout: whole milliseconds rounded up, so that a
// wait does not end just before its deadline only to wait once more.
int millis_until(SteadyTime deadline, SteadyTime now) {
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
}

SteadyTime Poller::deadline_of(const Connection& c) const {
  switch (c.state) {
    case Connection::State::kIdle:
      return c.since + limits.idle_timeout;
    case Connection::State::kHead:
      return c.head_deadline;
    case Connection::State::kBody:
      return std::min(c.body_deadline, c.last_read + limits.io_timeout);
    case Connection::State::kWorking:
      if (c.out_bytes == 0 && !c.awaiting_drain) return SteadyTime::max();
      return std::min(c.write_deadline, c.last_write + limits.io_timeout);
    case Connection::State::kLinger:
      return std::min(c.linger_until, c.last_read + limits.linger_gap);
    case Connection::State::kHttp2: {
      SteadyTime at = h2_connection_deadline(c);
      for (const auto& [id, stream] : c.streams) at = std::min(at, stream_deadline(c, id, stream));
      return at;
    }
  }
  return SteadyTime::max();
}

// When an HTTP/2 connection as a whole is given up: its socket stalled, or it stayed idle.
SteadyTime Poller::h2_connection_deadline(const Connection& c) const {
  if (c.out_bytes > 0) return c.last_write + limits.io_timeout;
  if (c.streams.empty()) return c.since + limits.idle_timeout;
  return SteadyTime::max();
}

// When one HTTP/2 stream's body or reply has taken too long, as an HTTP/1.1 connection's would.
SteadyTime Poller::stream_deadline(const Connection& c, std::int32_t id,
                                   const Connection::Stream& stream) const {
  SteadyTime at = SteadyTime::max();
  if (stream.given_up) return at;
  if (stream.reading) {
    at = std::min(stream.body_deadline, stream.last_read + limits.io_timeout);
  }
  if (c.h2->pending_body(id) > 0) {
    at = std::min({at, stream.reply_deadline, stream.last_drained + limits.io_timeout});
  }
  return at;
}

// The end of the time `bytes` may take to move at the minimum rate, after io_timeout.
SteadyTime Poller::transfer_deadline(SteadyTime now, std::size_t bytes) const {
  return now + limits.io_timeout + transfer_allowance(bytes, limits.min_body_rate);
}

// Makes sure a timer runs no later than the connection's deadline. A closed connection gets
// none: its memory goes at the next reap.
void Poller::schedule(Connection& c) {
  if (c.closed) return;
  const SteadyTime at = deadline_of(c);
  if (at != SteadyTime::max()) timers.run_by(c, at);
}

// Runs the timers that are due; returns how long the poller may then sleep.
int Poller::run_timers() {
  const SteadyTime now = SteadyClock::now();
  while (!timers.empty() && timers.next_at() <= now) {
    Connection& c = timers.next();
    timers.cancel(c);
    guarded(c, [&] {
      if (deadline_of(c) <= now) {
        expire(c);
      } else {
        schedule(c);
      }
    });
    reap();
  }
  SteadyTime next = timers.empty() ? SteadyTime::max() : timers.next_at();
  if (accept_paused) next = std::min(next, now + kAcceptPause);
  if (stop_seen) next = std::min(next, now + kStopCheck);
  next = std::min(next, trim_due(now));
  if (next == SteadyTime::max()) return -1;
  return millis_until(next, now);
}

// When the memory of the connections that went is given back, unless more come or go before:
// never while none has gone since it was last given back.
SteadyTime Poller::trim_due(SteadyTime now) {
  const std::size_t open = table->open();
  if (open >= open_peak) {
    trim_at = SteadyTime::max();
  } else if (trim_at == SteadyTime::max() || open != open_seen) {
    open_seen = open;
    trim_at = now + kTrimQuiet;
  }
  return trim_at;
}

// The connection's time is up.
void Poller::expire(Connection& c) {
  if (probe) probe(FaultSite::kTimer);
  if (c.state == Connection::State::kHttp2 && h2_connection_deadline(c) > SteadyClock::now()) {
    expire_streams(c);
    return;
  }
  if (c.state == Connection::State::kBody) {
    fail_body(c, {BodyReader::Failure::kBroken, std::string(kBodyLate)});
    drive(c);
    update(c);
    return;
  }
  close(c);
}

}  // namespace pellorin::platform::server
