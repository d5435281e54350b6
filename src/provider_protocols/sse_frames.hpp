// The pieces of provider SSE framing shared by the frame splitter and the stream decoder's own
// feed: where a frame ends, what its data lines say, and what counts as nothing but blank bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellorin::provider_protocols::sse_frames {

struct Separator {
  std::size_t position;  // first byte of the separator
  std::size_t length;    // 2 for LF LF, 4 for CR LF CR LF
};

// The earliest LF LF or CR LF CR LF at or after `from`. A lone CR ends nothing.
std::optional<Separator> find_separator(std::string_view buffer, std::size_t from);

// The frame's "data:" line contents joined with LF; one space after the colon and one CR before
// each LF are not content. Other lines are ignored.
std::string extract_payload(std::string_view frame);

// Only spaces, horizontal tabs, LFs and CRs (or nothing).
bool is_blank(std::string_view bytes);

}  // namespace pellorin::provider_protocols::sse_frames
