#include "platform/server/workers.hpp"

#include <new>

namespace pellorin::platform::server {

// Hands the route table a body that could not be read: its failure, as a connection's reader
// would have reported it.
class FailedBody final : public BodyReader {
 public:
  explicit FailedBody(Error error) : error_(std::move(error)) {}
  std::expected<std::string, Error> read(std::size_t) override { return std::unexpected(error_); }

 private:
  Error error_;
};

// On a worker: answers the request and hands its reply to the poller, a streamed body piece by
// piece as the stream yields them.
void run_job(Job& job, const Router& router, const ServerLimits& limits, const FaultProbe& probe) {
  ReplyChannel& channel = *job.channel;
  HttpReply reply;
  try {
    if (job.body_failure) {
      FailedBody reader(*job.body_failure);
      reply = router.dispatch(job.request, &reader, std::move(job.held));
    } else {
      reply = router.dispatch(job.request, nullptr, std::move(job.held));
    }
  } catch (const std::bad_alloc&) {
    // Not even the route's memory refusal could be copied: the reply breaks off without
    // allocating, and the connection closes.
    channel.fail();
    return;
  } catch (...) {
    // A handler or a library failed in a way nothing below caught: this request gets a 500, its
    // connection closes, and every other request is served on.
    ReplyPiece failed{ReplyPiece::Kind::kWhole, 500, {}, "Internal Server Error", true};
    failed.headers.add("Content-Type", "text/plain; charset=utf-8");
    channel.push(std::move(failed), limits.io_timeout);
    return;
  }
  if (probe) probe(FaultSite::kWorkerReply);
  // What the worker still does after this is quick: it will soon be free.
  auto last_piece = [&job] {
    if (job.finishing) std::exchange(job.finishing, {})();
  };
  if (!reply.is_stream()) {
    last_piece();
    channel.push({ReplyPiece::Kind::kWhole, reply.status, std::move(reply.headers),
                  std::move(std::get<std::string>(reply.body)), false},
                 limits.io_timeout);
    return;
  }
  auto stream = std::move(std::get<ReplyStreamPtr>(reply.body));
  if (!channel.push({ReplyPiece::Kind::kHead, reply.status, std::move(reply.headers), {}, false},
                    limits.io_timeout)) {
    return;
  }
  if (job.head_only) {
    stream.reset();
    last_piece();
    channel.push(ReplyPiece{ReplyPiece::Kind::kEnd, 0, {}, {}, false}, limits.io_timeout);
    return;
  }
  try {
    for (;;) {
      auto step = stream->next(SteadyClock::now() + limits.stream_poll);
      switch (step.kind) {
        case StreamStep::Kind::kChunk:
          if (step.bytes.empty()) break;
          if (!channel.push({ReplyPiece::Kind::kData, 0, {}, std::move(step.bytes), false},
                            limits.io_timeout)) {
            return;
          }
          break;
        case StreamStep::Kind::kEnd:
          // The stream lets go of what it holds (its upstream connection, its place in the
          // account's pacing) before the client hears the end and sends its next request.
          stream.reset();
          last_piece();
          channel.push(ReplyPiece{ReplyPiece::Kind::kEnd, 0, {}, {}, false}, limits.io_timeout);
          return;
        case StreamStep::Kind::kError:
          channel.push(ReplyPiece{ReplyPiece::Kind::kAbort, 0, {}, {}, false}, limits.io_timeout);
          return;
        case StreamStep::Kind::kPending:
          if (channel.cancel.is_cancelled() || channel.abandoned()) {
            // The client is gone: the poller closes the connection once it sees the end.
            channel.push(ReplyPiece{ReplyPiece::Kind::kAbort, 0, {}, {}, false}, limits.io_timeout);
            return;
          }
          break;
      }
    }
  } catch (...) {
    // The stream failed in a way nothing below caught (out of memory included): the reply
    // breaks off without allocating.
    channel.fail();
  }
}

}  // namespace pellorin::platform::server
