#include "provider_protocols/stream_decoder.hpp"

#include <optional>
#include <utility>

#include "platform/text.hpp"

namespace pellorin::provider_protocols {
namespace {

struct Separator {
  std::size_t position;
  std::size_t length;
};

// The earliest LF LF or CR LF CR LF at or after `from`; at one position LF LF is tried first
// (the two can never begin at the same byte anyway).
std::optional<Separator> find_frame_separator(std::string_view buffer, std::size_t from) {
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

// Joins the contents of the frame's "data:" lines with LF; one space after the colon and one CR
// before each LF are not content. Event names, ids, retry hints and comments are ignored.
std::string extract_sse_payload(std::string_view frame) {
  std::string payload;
  bool first = true;
  std::size_t start = 0;
  while (start <= frame.size()) {
    std::size_t end = frame.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = frame.size();
    std::string_view line = frame.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (!first) payload.push_back('\n');
      payload.append(line);
      first = false;
    }
    if (last) break;
    start = end + 1;
  }
  return payload;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> split_sse_frames(std::string& buffer,
                                                                      std::string_view bytes) {
  // Bytes already buffered held no separator, so a new one ends inside this read; starting the
  // scan three bytes back keeps byte-by-byte feeding linear.
  std::size_t scan_from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
  buffer.append(bytes);
  std::vector<std::string> payloads;
  while (const auto separator = find_frame_separator(buffer, scan_from)) {
    const std::string_view frame = std::string_view(buffer).substr(0, separator->position);
    const bool valid = platform::is_valid_utf8(frame);
    std::string payload = valid ? extract_sse_payload(frame) : std::string();
    buffer.erase(0, separator->position + separator->length);
    if (!valid) return std::unexpected(std::string("Invalid UTF-8 SSE frame"));
    if (!payload.empty()) payloads.push_back(std::move(payload));
    scan_from = 0;
  }
  if (buffer.size() > kMaxPendingSseBytes) {
    return std::unexpected(std::string("SSE frame exceeds 32 MiB"));
  }
  return payloads;
}

std::string json_error_text(const platform::JsonError& error) { return error.text(); }

std::string sse_json_error(const platform::JsonError& error) {
  return "Invalid provider SSE JSON: " + json_error_text(error);
}

std::string tool_arguments_error(const platform::JsonError& error) {
  return "Invalid streamed tool arguments: " + json_error_text(error);
}

}  // namespace pellorin::provider_protocols
