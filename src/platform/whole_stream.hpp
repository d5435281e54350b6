// Bridging the two shapes of a reply body: a whole text handed to a reader of streams, and a
// stream read to its end by a reader that needs the whole text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel_token.hpp"
#include "platform/http_types.hpp"

namespace pellorin::platform {

// A body that is already whole, handed out as one chunk (none when empty), then the end.
class OneChunkStream final : public ReplyStream {
 public:
  explicit OneChunkStream(std::string bytes) : bytes_(std::move(bytes)) {}
  StreamStep next(MonotonicTime deadline) override;

 private:
  std::string bytes_;
  bool sent_ = false;
};

// The failure of a whole-body read whose body grows past its byte limit.
inline constexpr std::string_view kBodyOverLimitError = "Reply body exceeds its size limit";

// Reads a streamed body to its end. Fails with the body's own error text, with kCancelledError
// when `cancel` fires first (checked between pulls, which never wait longer than a second), or
// with kBodyOverLimitError as soon as more than `max_bytes` bytes have arrived.
std::expected<std::string, std::string> read_whole_stream(
    ReplyStream& stream, const CancelToken& cancel,
    std::optional<std::size_t> max_bytes = std::nullopt);

// A reply's body, whole or streamed, taken out of the reply (a stream is released once read) and
// read to its end under the same rules; a whole body is held to `max_bytes` as it is.
std::expected<std::string, std::string> read_whole_body(
    HttpReply& reply, const CancelToken& cancel,
    std::optional<std::size_t> max_bytes = std::nullopt);

}  // namespace pellorin::platform
