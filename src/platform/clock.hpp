// Clocks. Time-dependent code takes a `Clock&` so tests can move time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace pellorin::platform {

using MonotonicTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicTime monotonic_now() const = 0;
  virtual SystemTime system_now() const = 0;

  // Milliseconds since the Unix epoch, truncated; 0 before 1970.
  std::uint64_t unix_ms() const;
  // Whole seconds since the Unix epoch, truncated; 0 before 1970.
  std::uint64_t unix_seconds() const { return unix_ms() / 1000; }
  // Seconds since the Unix epoch as a float, with sub-second precision.
  double unix_seconds_f64() const;
};

// The process's real clocks.
class SystemClock final : public Clock {
 public:
  MonotonicTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
};

const Clock& system_clock();

// A clock that moves only when told to; thread-safe.
class ManualClock final : public Clock {
 public:
  ManualClock();
  MonotonicTime monotonic_now() const override;
  SystemTime system_now() const override;
  void advance(std::chrono::nanoseconds by);
  void set_system(SystemTime at);

 private:
  mutable std::mutex mutex_;
  MonotonicTime monotonic_;
  SystemTime system_;
};

}  // namespace pellorin::platform
