// Server-sent-event framing shared by every stream the router reads: where a frame ends, what its
// data lines say, and what counts as nothing but blank bytes. Upstream framing is deliberately
// strict: only LF LF and CR LF CR LF end a frame, and a lone CR ends nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace pellorin::platform {

// Bytes that may wait in a frame buffer without a separator (32 MiB). An upstream that never ends
// a frame would otherwise grow the buffer without bound.
inline constexpr std::size_t kMaxPendingSseBytes = 33'554'432;

namespace sse_frames {

struct Separator {
  std::size_t position;  // first byte of the separator
  std::size_t length;    // 2 for LF LF, 4 for CR LF CR LF
};

// Where a line of a frame ends. Upstream frames split lines at LF only, and a CR before the LF is
// not content; a relayed client stream splits them at every CR and every LF, so a CR LF pair
// leaves an empty line that is ignored like any other non-data line.
enum class LineEnds : std::uint8_t { kLfOnly, kCrOrLf };

// The earliest LF LF or CR LF CR LF at or after `from`. A lone CR ends nothing.
std::optional<Separator> find_separator(std::string_view buffer, std::size_t from);

// Calls `on_line` with the content of each "data:" line of the frame, in order, as a view into
// `frame`; one space after the colon is not content. Other lines are passed over.
template <class OnLine>
void for_each_payload_line(std::string_view frame, LineEnds ends, OnLine on_line) {
  constexpr std::string_view kDataPrefix = "data:";
  const std::string_view line_ends = ends == LineEnds::kCrOrLf ? "\r\n" : "\n";
  std::size_t start = 0;
  while (true) {
    std::size_t end = frame.find_first_of(line_ends, start);
    const bool last = end == std::string_view::npos;
    if (last) end = frame.size();
    std::string_view line = frame.substr(start, end - start);
    // Only a CR that an LF follows belongs to the line end; one at the very end is content.
    if (ends == LineEnds::kLfOnly && !last && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kDataPrefix)) {
      line.remove_prefix(kDataPrefix.size());
      if (line.starts_with(' ')) line.remove_prefix(1);
      on_line(line);
    }
    if (last) break;
    start = end + 1;
  }
}

// The frame's "data:" line contents joined with LF; one space after the colon is not content.
// Other lines are ignored.
std::string extract_payload(std::string_view frame, LineEnds ends);

// Only spaces, horizontal tabs, LFs and CRs (or nothing).
bool is_blank(std::string_view bytes);

// A frame the router writes: "data: ", the value as compact JSON, and a blank line.
std::string json_data_frame(const Json& value);

}  // namespace sse_frames

// What one read of an upstream event stream gives: the event texts to forward, in order, and then,
// when the read ends the stream, the failure that does. A failure may come with events: those the
// read completed before it that must still reach the client.
struct EventFeed {
  std::vector<std::string> events;
  std::optional<std::string> failure;

  bool operator==(const EventFeed&) const = default;
};

// The feed of a read that failed after completing `events`. Once the stream's terminal event has
// been taken (`finished`: in this read or an earlier one) the reply is whole: the events up to
// the failure go out and then the failure, as when what follows the terminal event comes in a
// later read, so where the network cut the bytes never costs the client a finished reply.
// Before that the failure comes alone and the read's events are dropped.
EventFeed failed_read(std::vector<std::string> events, std::string failure, bool finished);

// Takes one data payload, and the bytes held behind its frame (the rest of this read and any
// unfinished tail); an error stops the cutting.
using PayloadSink =
    std::function<std::expected<void, std::string>(std::string payload, std::string_view rest)>;

// The texts the two framing faults are reported with.
struct SseFrameFaults {
  std::string_view not_utf8 = "Invalid UTF-8 SSE frame";
  std::string_view too_large = "SSE frame exceeds 32 MiB";
};

// Appends `bytes` to `buffer` and hands the data payload of every frame completed so far to
// `sink`, in order, as each frame is cut; frames whose data lines join to nothing are skipped. The
// unfinished tail stays in `buffer` for the next call. Stops at the first failure: the sink's, or
// `faults.not_utf8` for a removed frame that is not UTF-8, or `faults.too_large` when more than
// `max_pending` bytes remain without a separator once every frame is cut. Frames removed before a
// failure stay removed; those after it stay in `buffer`.
std::expected<void, std::string> for_each_sse_payload(std::string& buffer, std::string_view bytes,
                                                      const PayloadSink& sink,
                                                      std::size_t max_pending = kMaxPendingSseBytes,
                                                      SseFrameFaults faults = {});

// Appends `bytes` to `buffer` and returns the data payload of every frame completed so far, in
// order, cut as for_each_sse_payload cuts them, and the fault that stopped the cutting, if any,
// with the payloads of the frames cut before it.
// Only tests set a smaller `max_pending`, to reach the cap without feeding 32 MiB.
EventFeed split_sse_frames(std::string& buffer, std::string_view bytes,
                           std::size_t max_pending = kMaxPendingSseBytes);

}  // namespace pellorin::platform
