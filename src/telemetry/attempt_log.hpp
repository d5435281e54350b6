// The attempt log: request paths hand finished attempt lines to one writer thread through a
// bounded channel without ever waiting, and the writer appends them to
// <state dir>/telemetry/attempts.jsonl, rotating it by size through three older generations.
// Delivery is best effort: every line is either appended whole or counted as lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bounded_queue.hpp"

namespace pellorin::telemetry {

using LineQueue = platform::BoundedQueue<std::string>;
// Shared between the writer thread and the request paths; only ever increased.
using LineCounterPtr = std::shared_ptr<std::atomic<std::uint64_t>>;

inline constexpr std::size_t kAttemptLineCapacity = 1024;
// A file may reach exactly this size; a line that would take it further goes to a fresh file.
inline constexpr std::uint64_t kAttemptLogRotationBytes = 8'388'608;
inline constexpr int kAttemptLogGenerations = 3;
inline constexpr std::string_view kTelemetryDirName = "telemetry";
inline constexpr std::string_view kAttemptLogFileName = "attempts.jsonl";
// Linux keeps 15 bytes of a thread name.
inline constexpr std::string_view kAttemptLogThreadName = "router-telemetr";

// "attempts.jsonl" for generation 0, else "attempts.<n>.jsonl".
std::string attempt_log_file_name(int generation);

// Called before each line is written; tests make it throw std::bad_alloc there. Empty in the
// router.
using LineFaultProbe = std::function<void(std::string_view line)>;

// The writer thread's body: appends each received line plus "\n" to attempts.jsonl under
// `telemetry_dir` (created on the first line), rotating first when the line would take the file
// past kAttemptLogRotationBytes. Counts each line in `written_lines` or `lost_lines`; a line that
// memory ran out for is lost, and the writer goes on. Returns once every sender is gone and the
// queued lines have been taken.
void run_attempt_log_thread(LineQueue::Receiver receiver, std::string telemetry_dir,
                            LineCounterPtr written_lines, LineCounterPtr lost_lines,
                            const LineFaultProbe& probe = {});

// The request paths' end of the attempt log.
struct AttemptLogHandoff {
  LineQueue::Sender sender;
  std::string directory;  // <state dir>/telemetry
  LineCounterPtr written_lines;
  LineCounterPtr lost_lines;

  // Queues one line (without its terminator) for the writer. Never waits: when the channel is
  // full or the writer is gone the line is dropped and counted in `lost_lines`.
  void offer_line(std::string line) const;
};

// Makes the channel and the counters and starts the writer on a detached thread named
// kAttemptLogThreadName. Creates nothing on disk. If the thread cannot be started, one line is
// counted lost and every later offer is lost at the sending side. The writer ends when the last
// copy of the returned sender is gone.
AttemptLogHandoff start_attempt_log_writer(std::string_view state_dir);

}  // namespace pellorin::telemetry
