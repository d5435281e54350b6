// Server-sent-event framing shared by the provider stream decoders, and the error texts they
// report. Provider framing is deliberately stricter than the chat framing: only LF LF and
// CR LF CR LF end a frame, and a lone CR ends nothing.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace pellorin::provider_protocols {

// Bytes that may wait in a frame buffer without a separator. An upstream that never ends a
// frame would otherwise grow the buffer without bound.
inline constexpr std::size_t kMaxPendingSseBytes = 33'554'432;  // 32 MiB

// Appends `bytes` to `buffer` and returns the data payload of every frame completed so far, in
// order; frames whose data lines join to nothing are skipped. The unfinished tail stays in
// `buffer` for the next call. Fails with "Invalid UTF-8 SSE frame" when a removed frame is not
// UTF-8, and with "SSE frame exceeds 32 MiB" when more than kMaxPendingSseBytes remain without a
// separator; on failure the payloads of this call are discarded and removed frames stay removed.
std::expected<std::vector<std::string>, std::string> split_sse_frames(std::string& buffer,
                                                                      std::string_view bytes);

// "<message> at line L column C", or the message alone when the error has no position.
std::string json_error_text(const platform::JsonError& error);

// "Invalid provider SSE JSON: " and the error text.
std::string sse_json_error(const platform::JsonError& error);

// "Invalid streamed tool arguments: " and the error text.
std::string tool_arguments_error(const platform::JsonError& error);

}  // namespace pellorin::provider_protocols
