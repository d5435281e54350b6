// Framing and completeness checks of relayed server-sent-event streams.
//
// The relay appends each upstream read to a ChatStreamTracker and forwards the complete events
// it gets back byte for byte. On the way every event is held to UTF-8 and the unfinished one to
// a size cap; in chat mode each event's data is parsed and tracked as a chat-completions chunk,
// so that the end of the stream can tell a finished completion from one cut short. Failures are
// FailureCodes; callers turn them into error replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "failure/failure_code.hpp"
#include "platform/json.hpp"
#include "platform/sse_frames.hpp"

namespace pellorin::completion {

// How far a relayed chat stream had got when it failed, as its tracker saw it.
struct StreamProgress {
  std::uint64_t observed_choices = 0;  // distinct choice indexes seen
  std::uint64_t finished_choices = 0;  // of those, how many received a finish reason
  bool done = false;                   // the "[DONE]" marker was accepted
  std::uint64_t pending_bytes = 0;     // received bytes that do not yet form a complete event
  bool provider_error = false;         // a chunk carried an "error" member
};

struct ChoiceProgress {
  bool content_seen = false;
  bool tool_calls_seen = false;
  bool reasoning_seen = false;
  bool finished = false;
};

// The per-stream state. Flags and choice entries only ever grow.
struct ChatStreamTracker {
  std::string sse_buffer;
  platform::Json usage;  // null until a chunk reports usage
  std::unordered_map<std::uint64_t, ChoiceProgress> choices;
  bool error_seen = false;
  bool started = false;  // the byte-order mark is looked for only before the first event
  bool output_seen = false;
  bool done_seen = false;  // a "[DONE]" event passed its check (chat mode)

  // Where the last drain stopped looking for the end of the pending event, so byte-sized
  // appends do not rescan the whole event each time (0: from the start of the buffer).
  std::size_t scan_resume = 0;
  bool scan_resume_at_line_start = true;

  // The figures the stream error details report.
  StreamProgress progress() const;
};

using SseEvents = std::vector<std::string>;
// The events cut, in arrival order, or why the stream is refused.
using SseResult = std::expected<SseEvents, main::FailureCode>;

// What one drain cut: the events, in arrival order, up to the first fault, and that fault. The
// events before a fault are whole and checked; whether they still go out is the caller's to say
// (a reply they finish is whole whatever follows it).
struct SseDrain {
  SseEvents events;
  std::optional<main::FailureCode> failure;
};

ChatStreamTracker new_chat_stream_tracker();

// The values of an event's "data:" lines joined with LF. Lines split at every CR and LF, so a
// CRLF pair leaves an empty piece that is ignored like any other non-data line.
std::string event_data(std::string_view text);

// Cuts every complete event out of the buffer. `at_end` says no more bytes will come (a final CR
// then ends its line); `chat_mode` adds the JSON checks and chunk tracking. Stops at the first
// fault: an event that is not UTF-8 or fails its check, or an unfinished tail over the cap once
// every event is cut. The events cut before it come back with it; those cut stay removed from the
// buffer, the bad one too.
SseDrain drain_sse_events(ChatStreamTracker& tracker, bool at_end, bool chat_mode);

// Appends `bytes` and drains in chat mode; on a fault the events of this call are dropped.
SseResult feed_sse_bytes(ChatStreamTracker& tracker, std::string_view bytes);

// End of a raw-mode stream: the last events, then the leftover bytes as a last piece when they
// hold only blank and comment lines; otherwise kIncompleteCompletion.
SseResult finish_raw_sse(ChatStreamTracker& tracker);

// End of a chat-mode stream: as finish_raw_sse, and every choice seen must have finished (at
// least one choice must have been seen) unless a provider error was seen.
SseResult finish_chat_sse(ChatStreamTracker& tracker);

// Records one parsed chunk or one whole reply. Returns kReasoningOnlyCompletion when a choice
// stops after reasoning alone; nothing otherwise.
std::optional<main::FailureCode> track_chat_chunk(ChatStreamTracker& tracker,
                                                  const platform::Json& value);

bool any_choice_reasoned(const ChatStreamTracker& tracker);

// True when `bytes` are valid UTF-8 holding only white-space and comment lines.
bool sse_tail_is_blank(std::string_view bytes);

// Merges `source` into `target`: nulls never erase, objects merge member by member, anything
// else replaces. A target that is not an object becomes an empty object first.
void merge_usage(platform::Json& target, const platform::Json& source);

}  // namespace pellorin::completion
