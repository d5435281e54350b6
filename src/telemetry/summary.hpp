// The "token_telemetry" block of the status report: what this process's attempts did, built on
// demand from TelemetryCounters. Nothing of it survives a restart.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/json.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::telemetry {

inline constexpr std::uint64_t kAttemptLogRetainedFiles = 4;
inline constexpr std::uint64_t kAttemptLogBytesPerFile = 8388608;

// The whole summary. Holds the stats lock throughout and brings the queue integrals up to the
// present, as opening or dispatching an attempt would.
platform::Json build_status_summary(TelemetryCounters& counters);

// "samples", nearest-rank "p50" and "p95", "max" (null without samples) and "method". Sorts
// `values` in place.
platform::Json summarize_latency(std::vector<std::uint64_t>& values);

// One token kind: its total, how many finished attempts reported it and how many did not, and
// the mean over the reporting ones.
platform::Json summarize_usage_bucket(std::uint64_t tokens, std::uint64_t reported,
                                      std::uint64_t finished);

// Each record as the keys and values of its attempt-log line, as a value tree (keys in byte
// order), oldest first.
std::vector<platform::Json> recent_attempt_values(const std::deque<AttemptRecord>& recent);

}  // namespace pellorin::telemetry
