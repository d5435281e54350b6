#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

#include "platform/saturating.hpp"
#include "platform/server/poller.hpp"
#include "platform/text.hpp"

namespace pellorin::platform::server {

void Poller::start_request(Connection& c) {
  table->wait(c, Connection::Wait::kNone);
  c.state = Connection::State::kWorking;
  c.body_unread = false;
  c.close_after = false;
  http::request_parser<http::empty_body> head;
  head.header_limit(static_cast<std::uint32_t>(limits.header_limit));
  head.body_limit(boost::none);
  beast::error_code ec;
  while (!head.is_header_done()) {
    const auto used = head.put(c.buffer.data(), ec);
    c.buffer.consume(used);
    if (ec || used == 0) break;
  }
  c.sent_ahead = c.buffer.size() > 0;
  if (!head.is_header_done()) {
    if (ec == http::error::header_limit) {
      answer_plain(c, 431, "Request Header Fields Too Large");
    } else {
      answer_plain(c, 400, "Bad Request");
    }
    return;
  }

  c.body_parser.emplace(std::move(head));
  c.body_parser->eager(true);
  auto& message = c.body_parser->get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  split_target(request.target, request);
  for (const auto& field : message) {
    request.headers.add(ascii_lowercase(field.name_string()), std::string(field.value()));
  }
  request.peer = c.peer;
  c.cancel = request.cancel;
  c.keep_alive = message.keep_alive();
  c.head_only = request.method == "HEAD";
  c.body_unread = !c.body_parser->is_done();
  c.spoke_http1 = true;

  const auto codings = transfer_codings(request.headers);
  if (codings != TransferCodings::kNone && codings != TransferCodings::kChunked) {
    c.body_unread = true;
  }
  if (codings == TransferCodings::kUnframed) {
    // Where such a body ends cannot be known: nothing after this head can be read.
    answer_plain(c, 400, "Bad Request");
    return;
  }
  if (codings == TransferCodings::kUnsupported) {
    answer_plain(c, 501, "Not Implemented");
    return;
  }
  if (repeats_host(request.headers)) {
    answer_plain(c, 400, "Bad Request");
    return;
  }

  // The layers run here, on the poller. The access gate compares the key and, for a request
  // without one, looks at the registry for the loopback waiver: a stat of a local file and a
  // re-read only when it changed, short local work that never waits on a client. A worker for
  // this would bring back the thread per waiting client that the poller exists to avoid.
  Admission admission;
  try {
    admission = router->admit(request, codings == TransferCodings::kChunked);
  } catch (...) {
    answer_plain(c, 500, "Internal Server Error");
    return;
  }
  if (admission.passed_layers) table->mark_gated(c);
  switch (admission.kind) {
    case Admission::Kind::kAnswer:
      if (!admission.reply.is_stream()) {
        deliver_whole(c, {ReplyPiece::Kind::kWhole, admission.reply.status,
                          std::move(admission.reply.headers),
                          std::move(std::get<std::string>(admission.reply.body)), false});
        return;
      }
      // A streamed refusal is made again on a worker, which can pull it.
      [[fallthrough]];
    case Admission::Kind::kDispatchUnread:
      hand_off(c, std::move(request), BodyReader::Error{BodyReader::Failure::kTooLarge, {}});
      return;
    case Admission::Kind::kReadBody:
      break;
  }
  c.request = std::move(request);
  if (!c.body_unread) {
    hand_off(c, std::move(c.request), std::nullopt);
    return;
  }
  auto& parser = *c.body_parser;
  parser.body_limit(admission.body_limit);
  parser.get().body().bound = admission.body_limit;
  const auto declared = parser.content_length();
  // A declared length is what the client promised to send; only a chunked body, which
  // declares none, may take as long as the route's limit would.
  const std::size_t expected =
      declared ? static_cast<std::size_t>(*declared) : admission.body_limit;
  const auto now = SteadyClock::now();
  c.body_deadline = transfer_deadline(now, expected);
  c.last_read = now;
  c.held = router->reserve();
  c.state = Connection::State::kBody;
  if (expects_continue(c.request.headers)) {
    c.queue_output("HTTP/1.1 100 Continue\r\n\r\n");
    c.last_write = now;
    drive(c);
  }
}

// Feeds the body parser from the buffer; hands the request to a worker once the body is whole.
// What arrives is drawn from the memory budget as it comes, for the capacity it takes.
void Poller::feed_body(Connection& c) {
  auto& parser = *c.body_parser;
  while (!parser.is_done() && c.buffer.size() > 0) {
    beast::error_code ec;
    const auto used = parser.put(c.buffer.data(), ec);
    c.buffer.consume(used);
    if (ec == http::error::body_limit) {
      fail_body(c, {BodyReader::Failure::kTooLarge, {}});
      return;
    }
    if (ec && ec != http::error::need_more) {
      fail_body(c, {BodyReader::Failure::kBroken, ec.message()});
      return;
    }
    const std::string& text = parser.get().body().text;
    if (!text.empty() && !c.held.grow_to(text.capacity())) {
      fail_body(c, {BodyReader::Failure::kOverBudget, {}});
      return;
    }
    if (used == 0) break;
  }
  if (!parser.is_done()) return;
  c.body_unread = false;
  c.request.body = std::move(parser.get().body().text);
  hand_off(c, std::move(c.request), std::nullopt);
}

// The body cannot be read whole: the route answers the failure, and the connection closes
// after the reply, reading away what the client still sends.
void Poller::fail_body(Connection& c, BodyReader::Error error) {
  c.body_unread = true;
  c.held.release();
  hand_off(c, std::move(c.request), std::move(error));
}

void Poller::hand_off(Connection& c, HttpRequest request,
                      std::optional<BodyReader::Error> failure) {
  c.state = Connection::State::kWorking;
  c.body_parser.reset();
  std::optional<ReplyChannel::DirectWrite> direct;
  if (c.out_bytes == 0) {
    direct =
        ReplyChannel::DirectWrite{c.fd, c.keep_alive && !c.body_unread, c.head_only, &stopping};
  }
  c.channel = std::make_shared<ReplyChannel>(c.id, 0, c.cancel, *ready, direct);
  // What is left after the body is the next request.
  c.sent_ahead = c.buffer.size() > 0;
  MemoryReservation held = std::move(c.held);
  c.held = MemoryReservation();
  submit(c.channel, std::move(request), std::move(failure), std::move(held), c.head_only);
}

bool Poller::keep_alive_now(const Connection& c) const {
  return c.keep_alive && !c.body_unread && !stopping.load();
}

// Queues a whole reply; a head that cannot be written turns it into a plain 500.
void Poller::deliver_whole(Connection& c, ReplyPiece piece) {
  const bool keep = !piece.close && keep_alive_now(c);
  WireFrame frame;
  try {
    frame = wire_frame(piece, keep, c.head_only);
  } catch (...) {
    answer_plain(c, 500, "Internal Server Error");
    return;
  }
  c.reply_keep_alive = keep;
  c.reply_done = true;
  start_write(c, frame.body ? piece.bytes.size() : 0);
  queue_frame(c, std::move(frame), std::move(piece.bytes));
}

// Queues a piece of the reply as `frame` puts it on the wire.
void Poller::queue_frame(Connection& c, WireFrame frame, std::string body) {
  c.queue_output(std::move(frame.before));
  if (frame.body) c.queue_output(std::move(body));
  if (!frame.after.empty()) c.queue_output(std::string(frame.after));
}

// The frame's own plain-text answer; the connection closes after it.
void Poller::answer_plain(Connection& c, unsigned status, std::string_view text) {
  c.state = Connection::State::kWorking;
  HttpReply reply = plain_reply(status, text);
  std::string body = std::move(std::get<std::string>(reply.body));
  c.reply_keep_alive = false;
  c.reply_done = true;
  c.queue_output(encode_head(status, reply.headers, false, body.size()));
  c.queue_output(std::move(body));
  start_write(c, 0);
}

// A whole reply must be taken within io_timeout plus its body at the minimum rate, so a
// client that reads a trickle cannot hold the connection for as long as it likes.
void Poller::start_write(Connection& c, std::size_t body_size) {
  const auto now = SteadyClock::now();
  c.burst_bytes = saturating_add(c.burst_bytes, body_size);
  c.write_deadline = transfer_deadline(now, c.burst_bytes) - c.burst_taken;
  c.reply_started = now;
  c.last_write = now;
}

// Takes one piece of the reply from the worker's queue into the output.
void Poller::take_piece(Connection& c, ReplyPiece piece) {
  switch (piece.kind) {
    case ReplyPiece::Kind::kWhole:
      c.channel.reset();
      deliver_whole(c, std::move(piece));
      return;
    case ReplyPiece::Kind::kHead: {
      const bool keep = keep_alive_now(c);
      WireFrame frame;
      try {
        frame = wire_frame(piece, keep, c.head_only);
      } catch (...) {
        c.channel->abandon();
        c.channel.reset();
        answer_plain(c, 500, "Internal Server Error");
        return;
      }
      c.reply_keep_alive = keep;
      c.write_deadline = SteadyTime::max();
      if (c.out_bytes == 0) c.last_write = SteadyClock::now();
      queue_frame(c, std::move(frame), {});
      return;
    }
    case ReplyPiece::Kind::kData:
    case ReplyPiece::Kind::kEnd:
      if (c.out_bytes == 0) c.last_write = SteadyClock::now();
      {
        WireFrame frame = wire_frame(piece, false, c.head_only);
        queue_frame(c, std::move(frame), std::move(piece.bytes));
      }
      if (piece.kind == ReplyPiece::Kind::kEnd) {
        c.channel.reset();
        c.reply_done = true;
      }
      return;
    case ReplyPiece::Kind::kSent: {
      const std::size_t size = piece.bytes.size();
      if (c.out_bytes == 0) c.last_write = SteadyClock::now();
      c.queue_output(std::move(piece.bytes));
      c.reply_keep_alive = !piece.close;
      if (piece.sent_as == ReplyPiece::Kind::kWhole) {
        start_write(c, size);
      } else if (piece.sent_as == ReplyPiece::Kind::kHead) {
        c.write_deadline = SteadyTime::max();
      }
      if (piece.sent_as == ReplyPiece::Kind::kWhole || piece.sent_as == ReplyPiece::Kind::kEnd) {
        c.channel.reset();
        c.reply_done = true;
      }
      return;
    }
    case ReplyPiece::Kind::kAbort:
      // The body broke off: the connection closes without the final chunk.
      c.channel.reset();
      c.close_after = true;
      c.body_unread = false;
      c.reply_done = true;
      return;
  }
}

// Writes what the connection has to send and takes more from its worker while there is room;
// moves on once the reply is sent.
void Poller::drive(Connection& c) {
  if (c.h2) {
    drive_h2(c);
    return;
  }
  for (;;) {
    while (c.channel && !c.closed && c.out_bytes < kOutputBound) {
      auto piece = c.channel->take();
      if (!piece) break;
      take_piece(c, std::move(*piece));
    }
    if (c.closed) return;
    if (c.out_bytes > 0 && !write_out(c)) return;
    if (c.out_bytes > 0) return;  // the socket is full
    if (c.reply_done) {
      if (go_on(c)) finish_reply(c);
      return;
    }
    // The output went; more may be waiting in the worker's queue.
    if (!c.channel) return;
    auto piece = c.channel->take();
    if (!piece) {
      c.channel->caught_up();
      return;
    }
    take_piece(c, std::move(*piece));
  }
}

// Sends what the socket takes now; false when the connection broke (it is then closed).
bool Poller::write_out(Connection& c) {
  while (c.out_bytes > 0) {
    std::array<iovec, 16> pieces{};
    std::size_t count = 0;
    std::size_t offset = c.out_offset;
    for (auto& bytes : c.out) {
      if (count == pieces.size()) break;
      pieces[count++] = iovec{bytes.data() + offset, bytes.size() - offset};
      offset = 0;
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(c.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      close(c);
      return false;
    }
    c.last_write = SteadyClock::now();
    auto left = static_cast<std::size_t>(sent);
    c.out_bytes -= left;
    while (left > 0) {
      const std::size_t in_front = c.out.front().size() - c.out_offset;
      if (left < in_front) {
        c.out_offset += left;
        break;
      }
      left -= in_front;
      c.out.pop_front();
      c.out_offset = 0;
    }
  }
  return true;
}

// The reply is sent: the connection waits for its next request, reads away an unread body, or
// closes.
void Poller::finish_reply(Connection& c) {
  c.reply_done = false;
  c.channel.reset();
  if (c.write_deadline != SteadyTime::max()) c.burst_taken += SteadyClock::now() - c.reply_started;
  c.write_deadline = SteadyTime::max();
  c.request = HttpRequest();
  c.cancel = CancelToken::never();
  if (closes_after_reply(c)) {
    if (c.body_unread && !c.peer_closed) {
      linger(c);
    } else {
      close(c);
    }
    return;
  }
  c.scanned = 0;
  if (c.buffer.size() == 0 && c.buffer.capacity() > kKeptBufferBytes) {
    c.buffer.shrink_to_fit();
    c.buffer_held.release();
  }
  table->wait(c, Connection::Wait::kRequest);
  if (c.buffer.size() == 0) {
    c.state = Connection::State::kIdle;
    c.burst_bytes = 0;
    c.burst_taken = {};
  } else {
    c.state = Connection::State::kHead;
    c.head_deadline = SteadyClock::now() + limits.header_timeout;
    // Served from the poller's loop, not from here: a client that sends many requests back to
    // back must not deepen the stack with each.
    pipelined.push_back(c.id);
  }
}

bool Poller::closes_after_reply(const Connection& c) const {
  return c.close_after || !c.reply_keep_alive || c.peer_closed || stopping.load();
}

// A request that came pipelined behind a reply (its client did not wait for the reply) waits:
// - until the kernel has sent every byte of that reply. A client that pipelines and does not read
//   would otherwise be served a request for every reply that its receive buffer and kUnsentBytes
//   of the kernel's take, a hundred or more small ones, before its connection counted as waiting
//   for it. Held here, it gets what its own receive buffer takes and one reply more. While held,
//   the socket reports writable only once nothing is unsent.
// - for a place among the connections served pipelined requests, which it keeps until its
//   pipeline ends or it waits for its client. Thousands of clients that pipeline and never read,
//   all served in turn, would fill their receive buffers only once the server had served every
//   one of them that many replies (seconds), and none of them would count as waiting for its
//   client until then. Served a few at a time, they are found out one after another from the
//   start; and one that waits for a place holds nothing the server works on, so it may be closed
//   to make room (its client resends what a closed connection left unanswered).
// Pipelined requests are rare outside such clients, so the kernel is asked only for them; a next
// request that came while the reply was on its way (its client had the reply before the poller
// heard it was sent) goes on at once.
bool Poller::go_on(Connection& c) {
  using Place = Connection::PipelinePlace;
  const bool pipelined_next = c.sent_ahead && c.buffer.size() > 0 && !closes_after_reply(c);
  int unsent = 0;
  const bool held = pipelined_next && ::ioctl(c.fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
  if (held != c.awaiting_drain) {
    const int lowat = held ? 1 : kUnsentBytes;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
    c.awaiting_drain = held;
  }
  if (!pipelined_next || held) {
    if (c.pipeline_place == Place::kServed) c.pipeline_place = Place::kNone;
    return !held;
  }
  if (c.pipeline_place == Place::kServed) return true;
  if (pipeline_place_free()) {
    pipeline_places.push_back(c.id);
    c.pipeline_place = Place::kServed;
    return true;
  }
  if (c.pipeline_place != Place::kQueued) {
    pipeline_queue.push_back(c.id);
    c.pipeline_place = Place::kQueued;
  }
  return false;
}

// A connection leaves its place when its pipeline ends, when it closes, or when it waits for its
// client with part of a reply.
bool Poller::pipeline_place_free() {
  std::erase_if(pipeline_places, [this](std::uint64_t id) {
    Connection* served = find(id);
    if (served && served->out_bytes > 0) served->pipeline_place = Connection::PipelinePlace::kNone;
    return !served || served->pipeline_place != Connection::PipelinePlace::kServed;
  });
  return pipeline_places.size() < limits.pipelining_connections;
}

bool Poller::give_pipeline_places() {
  if (!pipeline_place_free()) return false;
  std::size_t free = limits.pipelining_connections - pipeline_places.size();
  const std::size_t given = free;
  while (free > 0 && !pipeline_queue.empty()) {
    Connection* c = find(pipeline_queue.front());
    if (c && c->pipeline_place == Connection::PipelinePlace::kQueued) {
      // Listed first: memory that runs out here leaves it queued. It takes the place when served
      // (go_on).
      pipelined.push_back(c->id);
      c->pipeline_place = Connection::PipelinePlace::kNone;
      --free;
    }
    pipeline_queue.pop_front();
  }
  return free < given;
}

// Serves the requests that waited in their connection's buffer for the reply before them.
void Poller::serve_pipelined() {
  while (!pipelined.empty()) {
    for (auto id : std::exchange(pipelined, {})) {
      Connection* c = find(id);
      if (!c) continue;
      guarded(*c, [&] {
        if (probe) probe(FaultSite::kPipelined);
        progress(*c);
        drive(*c);
        update(*c);
      });
    }
    reap();
  }
}

// After the reply to a request whose body was left unread: stops sending, then reads away what
// the client still sends until it stops or the linger time is spent. Closing with unread bytes
// would answer them with a reset, which can discard the reply before a client still sending its
// body gets to read it.
void Poller::linger(Connection& c) {
  ::shutdown(c.fd, SHUT_WR);
  c.buffer.clear();
  c.state = Connection::State::kLinger;
  const SteadyTime now = SteadyClock::now();
  c.linger_until = now + limits.linger_total;
  c.last_read = now;
  table->wait(c, Connection::Wait::kRequest);
}

}  // namespace pellorin::platform::server
