// The queue figures of one pacing scope, counted by the dispatcher's holds and read by the status
// report.
#pragma once

#include <atomic>
#include <cstdint>

namespace pellorin::telemetry {

// Changed by single atomic additions, never under the scheduler lock; all 0 after a load.
struct QueueCounters {
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> canceled{0};
  std::atomic<std::uint64_t> total_queue_ms{0};
  std::atomic<std::uint64_t> total_upstream_header_ms{0};
  std::atomic<std::uint64_t> stream_bytes{0};
  std::atomic<std::uint64_t> reply_sequence{0};
};

}  // namespace pellorin::telemetry
