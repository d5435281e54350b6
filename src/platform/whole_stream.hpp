// Bridging the two shapes of a reply body: a whole text handed to a reader of streams, and a
// stream read to its end by a reader that needs the whole text.
#pragma once

#include <expected>
#include <string>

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

// Reads a streamed body to its end. Fails with the body's own error text, or with
// kCancelledError when `cancel` fires first (checked between pulls, which never wait longer than
// a second).
std::expected<std::string, std::string> read_whole_stream(ReplyStream& stream,
                                                          const CancelToken& cancel);

}  // namespace pellorin::platform
