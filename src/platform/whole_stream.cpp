/*
 * Converts reply bodies between whole and streamed forms. OneChunkStream hands out a held string
 * once, then ends. read_whole_stream pulls chunks until the stream ends, fails, is cancelled or
 * passes the byte limit. read_whole_body moves a stream body out of the reply into
 * read_whole_stream, or checks a whole body's size and moves it out.
 */
#include "platform/whole_stream.hpp"

#include <chrono>
#include <utility>

namespace pellorin::platform {

StreamStep OneChunkStream::next(MonotonicTime) {
  // An empty body ends at once, so no zero-length chunk is ever produced; sent_ makes every later
  // call end too.
  if (sent_ || bytes_.empty()) return StreamStep::end();
  sent_ = true;
  return StreamStep::chunk(std::move(bytes_));
}

std::expected<std::string, std::string> read_whole_stream(ReplyStream& stream,
                                                          const CancelToken& cancel,
                                                          std::optional<std::size_t> max_bytes) {
  // Short pulls, so a client that goes away stops the read within a second even when the body's
  // own wait does not watch the token.
  constexpr std::chrono::seconds kPull{1};
  std::string bytes;
  for (;;) {
    if (cancel.is_cancelled()) return std::unexpected(std::string(kCancelledError));
    StreamStep step = stream.next(std::chrono::steady_clock::now() + kPull);
    switch (step.kind) {
      case StreamStep::Kind::kChunk:
        // Written as a subtraction so the sum cannot overflow; bytes.size() never exceeds
        // *max_bytes here, because bytes grows only after this check passes.
        if (max_bytes && step.bytes.size() > *max_bytes - bytes.size()) {
          return std::unexpected(std::string(kBodyOverLimitError));
        }
        bytes += step.bytes;
        continue;
      case StreamStep::Kind::kEnd:
        return bytes;
      case StreamStep::Kind::kError:
        return std::unexpected(std::move(step.error_text));
      // A pull that hit its one-second deadline without data loops back, so the token is checked
      // again.
      case StreamStep::Kind::kPending:
        continue;
    }
  }
}

std::expected<std::string, std::string> read_whole_body(HttpReply& reply, const CancelToken& cancel,
                                                        std::optional<std::size_t> max_bytes) {
  if (!reply.is_stream()) {
    if (max_bytes && reply.text().size() > *max_bytes) {
      return std::unexpected(std::string(kBodyOverLimitError));
    }
    return std::move(std::get<std::string>(reply.body));
  }
  ReplyStreamPtr body = std::move(std::get<ReplyStreamPtr>(reply.body));
  reply.body = std::string();
  return read_whole_stream(*body, cancel, max_bytes);
}

}  // namespace pellorin::platform
