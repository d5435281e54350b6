#include "platform/sse_frames.hpp"

#include <utility>

#include "platform/text.hpp"

namespace pellorin::platform {
namespace sse_frames {

// At one position LF LF is tried first (the two can never begin at the same byte anyway).
std::optional<Separator> find_separator(std::string_view buffer, std::size_t from) {
  for (std::size_t i = from; i < buffer.size(); ++i) {
    const char c = buffer[i];
    if (c == '\n') {
      if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return Separator{i, 2};
    } else if (c == '\r') {
      if (i + 3 < buffer.size() && buffer.compare(i, 4, "\r\n\r\n") == 0) return Separator{i, 4};
    }
  }
  return std::nullopt;
}

std::string extract_payload(std::string_view frame, LineEnds ends) {
  std::string payload;
  bool first = true;
  for_each_payload_line(frame, ends, [&](std::string_view line) {
    if (!first) payload.push_back('\n');
    payload.append(line);
    first = false;
  });
  return payload;
}

bool is_blank(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

std::string json_data_frame(const Json& value) { return "data: " + to_compact(value) + "\n\n"; }

}  // namespace sse_frames

EventFeed failed_read(std::vector<std::string> events, std::string failure, bool finished) {
  if (!finished) events.clear();
  return EventFeed{std::move(events), std::move(failure)};
}

std::expected<void, std::string> for_each_sse_payload(std::string& buffer, std::string_view bytes,
                                                      const PayloadSink& sink,
                                                      std::size_t max_pending,
                                                      SseFrameFaults faults) {
  // Bytes already buffered held no separator, so a new one ends inside this read; starting the
  // scan three bytes back keeps byte-by-byte feeding linear. Frames are cut by moving `consumed`
  // and the buffer is shortened once, so a read holding many frames is not copied per frame.
  std::size_t scan_from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
  buffer.append(bytes);
  std::size_t consumed = 0;
  auto cut_frames = [&]() -> std::expected<void, std::string> {
    while (const auto separator = sse_frames::find_separator(buffer, scan_from)) {
      const std::string_view frame =
          std::string_view(buffer).substr(consumed, separator->position - consumed);
      consumed = separator->position + separator->length;
      scan_from = consumed;
      if (!is_valid_utf8(frame)) return std::unexpected(std::string(faults.not_utf8));
      std::string payload = sse_frames::extract_payload(frame, sse_frames::LineEnds::kLfOnly);
      if (payload.empty()) continue;
      if (auto taken = sink(std::move(payload), std::string_view(buffer).substr(consumed));
          !taken) {
        return taken;
      }
    }
    if (buffer.size() - consumed > max_pending)
      return std::unexpected(std::string(faults.too_large));
    return {};
  };
  auto result = cut_frames();
  buffer.erase(0, consumed);
  return result;
}

EventFeed split_sse_frames(std::string& buffer, std::string_view bytes, std::size_t max_pending) {
  EventFeed feed;
  auto cut = for_each_sse_payload(
      buffer, bytes,
      [&](std::string payload, std::string_view) -> std::expected<void, std::string> {
        feed.events.push_back(std::move(payload));
        return {};
      },
      max_pending);
  if (!cut) feed.failure = std::move(cut.error());
  return feed;
}

}  // namespace pellorin::platform
