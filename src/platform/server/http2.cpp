#include <sys/epoll.h>

#include <algorithm>

#include "platform/heap.hpp"
#include "platform/server/poller.hpp"

namespace pellorin::platform::server {

// The connection began with the HTTP/2 preface: its session takes every byte from here on.
void Poller::start_h2(Connection& c) {
  c.h2_events = std::make_unique<StreamEvents>(*this, c);
  Http2Limits h2_limits;
  h2_limits.header_list_limit = limits.header_limit;
  auto session = Http2Session::create(*c.h2_events, h2_limits);
  if (!session) {
    close(c);
    return;
  }
  c.h2 = std::move(*session);
  c.state = Connection::State::kHttp2;
  table->wait(c, Connection::Wait::kNone);
  const std::string bytes(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
  c.buffer.clear();
  c.buffer.shrink_to_fit();
  c.buffer_held.release();
  if (stopping.load()) c.h2->shutdown_gracefully();
  receive_h2(c, bytes);
}

void Poller::receive_h2(Connection& c, std::string_view bytes) {
  if (!c.h2->receive(bytes)) {
    // A protocol error or a flood: the GOAWAY goes, then the connection closes.
    c.h2_ended = true;
  }
  drive(c);
}

void Poller::on_stream_head(Connection& c, std::int32_t id, HttpRequest request, bool ends_stream) {
  // The request's authority is its ":authority", whatever ":path" holds.
  std::string authority = std::move(request.authority);
  split_target(request.target, request);
  request.authority = std::move(authority);
  request.peer = c.peer;
  auto& stream = c.streams[id];
  stream.cancel = request.cancel;
  stream.head_only = request.method == "HEAD";
  stream.channel = std::make_shared<ReplyChannel>(c.id, id, request.cancel, *ready);
  Admission admission;
  try {
    admission = router->admit(request, !ends_stream);
  } catch (...) {
    answer_stream(stream, plain_reply(500, "Internal Server Error"));
    return;
  }
  if (admission.passed_layers) table->mark_gated(c);
  switch (admission.kind) {
    case Admission::Kind::kAnswer:
      if (!admission.reply.is_stream()) {
        answer_stream(stream, std::move(admission.reply));
        return;
      }
      [[fallthrough]];
    case Admission::Kind::kDispatchUnread:
      hand_off_stream(stream, std::move(request),
                      BodyReader::Error{BodyReader::Failure::kTooLarge, {}});
      return;
    case Admission::Kind::kReadBody:
      break;
  }
  stream.request = std::move(request);
  if (ends_stream) {
    hand_off_stream(stream, std::move(stream.request), std::nullopt);
    return;
  }
  stream.reading = true;
  stream.limit = admission.body_limit;
  stream.held = router->reserve();
  // A declared length is what the client promised to send; a body that declares none may
  // take as long as the route's limit would.
  const std::size_t expected =
      std::min(declared_body_length(stream.request.headers).value_or(stream.limit), stream.limit);
  const auto now = SteadyClock::now();
  stream.body_deadline = transfer_deadline(now, expected);
  stream.last_read = now;
  if (expects_continue(stream.request.headers)) c.h2->submit_continue(id);
}

// What arrives is drawn from the memory budget as it comes, for the capacity it takes.
void Poller::on_stream_data(Connection& c, std::int32_t id, std::string_view bytes) {
  auto found = c.streams.find(id);
  if (found == c.streams.end() || !found->second.reading) return;
  auto& stream = found->second;
  if (probe) probe(FaultSite::kStreamData);
  stream.last_read = SteadyClock::now();
  std::string& body = stream.request.body;
  if (body.size() + bytes.size() > stream.limit) {
    fail_stream_body(stream, {BodyReader::Failure::kTooLarge, {}});
    return;
  }
  // The growth is drawn from the budget before it is allocated.
  if (!append_within(body, bytes, stream.limit, &stream.held)) {
    fail_stream_body(stream, {BodyReader::Failure::kOverBudget, {}});
  }
}

void Poller::on_stream_end(Connection& c, std::int32_t id) {
  auto found = c.streams.find(id);
  if (found == c.streams.end() || !found->second.reading) return;
  auto& stream = found->second;
  stream.reading = false;
  hand_off_stream(stream, std::move(stream.request), std::nullopt);
}

// Finished, reset by the client, or the connection ended: a reply still on its way is
// abandoned, which fires its request's token.
void Poller::on_stream_close(Connection& c, std::int32_t id) {
  auto found = c.streams.find(id);
  if (found == c.streams.end()) return;
  if (found->second.channel) found->second.channel->abandon();
  found->second.request.cancel.cancel();
  c.streams.erase(found);
}

void Poller::on_stream_drained(Connection& c, std::int32_t id) {
  auto found = c.streams.find(id);
  if (found != c.streams.end()) found->second.last_drained = SteadyClock::now();
}

// Streams whose time is up: a body that did not arrive in time fails as it would over
// HTTP/1.1 (its route answers); a reply the client does not take in time is reset. The
// connection's other streams go on.
void Poller::expire_streams(Connection& c) {
  const SteadyTime now = SteadyClock::now();
  std::vector<std::int32_t> due;
  for (const auto& [id, stream] : c.streams) {
    if (stream_deadline(c, id, stream) <= now) due.push_back(id);
  }
  for (const std::int32_t id : due) {
    auto found = c.streams.find(id);
    if (found == c.streams.end()) continue;
    Connection::Stream& stream = found->second;
    if (stream.reading) {
      fail_stream_body(stream, {BodyReader::Failure::kBroken, std::string(kBodyLate)});
    } else {
      stream.given_up = true;
      stream.cancel.cancel();
      c.h2->reset_stream(id, kHttp2Cancel);
    }
  }
  drive(c);
  update(c);
}

void Poller::fail_stream_body(Connection::Stream& stream, BodyReader::Error error) {
  stream.reading = false;
  stream.held.release();
  stream.request.body = std::string();
  hand_off_stream(stream, std::move(stream.request), std::move(error));
}

void Poller::hand_off_stream(Connection::Stream& stream, HttpRequest request,
                             std::optional<BodyReader::Error> failure) {
  MemoryReservation held = std::move(stream.held);
  stream.held = MemoryReservation();
  submit(stream.channel, std::move(request), std::move(failure), std::move(held), stream.head_only);
}

// Queues a reply made on the poller, to be sent as a worker's would be.
void Poller::answer_stream(Connection::Stream& stream, HttpReply reply) {
  stream.reading = false;
  stream.channel->push({ReplyPiece::Kind::kWhole, reply.status, std::move(reply.headers),
                        std::move(std::get<std::string>(reply.body)), false},
                       std::chrono::milliseconds(0));
}

// Passes the stream's queued reply pieces to the session while its unsent body is under the
// bound: a stream whose client stops reading stalls only its own worker.
void Poller::pump_stream(Connection& c, std::int32_t id, Connection::Stream& stream) {
  while (stream.channel && c.h2->pending_body(id) < kStreamQueueBound) {
    auto piece = stream.channel->take();
    if (!piece) return;
    switch (piece->kind) {
      case ReplyPiece::Kind::kWhole: {
        const bool bodyless =
            http::to_status_class(piece->status) == http::status_class::informational ||
            piece->status == 204 || piece->status == 304;
        if (!bodyless) piece->headers.set("content-length", std::to_string(piece->bytes.size()));
        const bool body_follows = !stream.head_only && !bodyless && !piece->bytes.empty();
        c.h2->submit_response(id, piece->status, piece->headers, body_follows);
        if (body_follows) {
          const auto now = SteadyClock::now();
          stream.reply_deadline = transfer_deadline(now, piece->bytes.size());
          stream.last_drained = now;
          c.h2->submit_body(id, std::move(piece->bytes), true);
        }
        stream.channel.reset();
        return;
      }
      case ReplyPiece::Kind::kHead:
        c.h2->submit_response(id, piece->status, piece->headers, true);
        break;
      case ReplyPiece::Kind::kData:
        if (c.h2->pending_body(id) == 0) stream.last_drained = SteadyClock::now();
        c.h2->submit_body(id, std::move(piece->bytes), false);
        break;
      case ReplyPiece::Kind::kEnd:
        c.h2->submit_body(id, {}, true);
        stream.channel.reset();
        return;
      case ReplyPiece::Kind::kAbort:
      case ReplyPiece::Kind::kSent:  // not on HTTP/2: its workers write nothing themselves
        c.h2->reset_stream(id, kHttp2InternalError);
        stream.channel.reset();
        return;
    }
  }
}

// Moves replies into the session and the session's frames out to the socket, for a bounded
// number of rounds and bytes (h2_burst_bytes) so that one connection with wide windows cannot
// keep the poller from the others. Who resumes the connection once this returns:
// - bytes left in its output: the socket's writable event, which update() asks for;
// - frames the session still wants to send (the budget ran out): the same event, which
//   update() asks for while the session wants to write;
// - a stream's reply pieces still in its queue: the last thing done before returning is to move
//   pieces into the session up to the stream's bound, so either the queue had room left (its
//   worker lists its channel with its next piece), or the session holds the stream's bound of
//   bytes, which it wants to send (the writable event) or which wait for the client's window
//   (its WINDOW_UPDATE is a read).
void Poller::drive_h2(Connection& c) {
  constexpr int kRounds = 64;
  const auto pump_streams = [&] {
    std::vector<std::int32_t> ids;
    for (auto& [id, stream] : c.streams) {
      if (stream.channel) ids.push_back(id);
    }
    for (auto id : ids) {
      auto found = c.streams.find(id);
      if (found != c.streams.end()) pump_stream(c, id, found->second);
    }
  };
  std::size_t framed = 0;
  for (int round = 0;; ++round) {
    pump_streams();
    if (round == kRounds || framed >= limits.h2_burst_bytes || c.closed) return;
    bool produced = false;
    while (c.h2->wants_write() && c.out_bytes < kOutputBound && framed < limits.h2_burst_bytes) {
      std::string frames;
      const std::size_t made = c.h2->produce(
          frames, std::min(kOutputBound - c.out_bytes, limits.h2_burst_bytes - framed));
      if (made == 0) break;
      framed += made;
      if (c.out_bytes == 0) c.last_write = SteadyClock::now();
      c.queue_output(std::move(frames));
      produced = true;
    }
    if (c.closed) return;
    if (c.out_bytes > 0 && !write_out(c)) return;
    if ((c.h2_ended || c.h2->finished()) && c.out_bytes == 0 && !c.h2->wants_write()) {
      close(c);
      return;
    }
    // Framing may have made room in a stream's window or the session's: go round again while
    // the socket takes what comes.
    if (!produced || c.out_bytes > 0) return;
  }
}

}  // namespace pellorin::platform::server
