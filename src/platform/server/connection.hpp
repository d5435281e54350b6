// A client connection and what it carries: its buffers, its request in progress or its HTTP/2
// streams, and its deadlines.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/http2_session.hpp"
#include "platform/memory_budget.hpp"
#include "platform/server/reply_channel.hpp"
#include "platform/server/wire.hpp"

namespace pellorin::platform::server {

// A client connection, owned by the poller: every byte it sends or is sent goes through the
// poller; a worker sees only the requests it carries.
struct Connection {
  enum class State {
    kIdle,     // waiting for the first byte of a request
    kHead,     // part of a head in, the rest awaited
    kBody,     // admitted on its head, its body being read
    kWorking,  // a request with a worker, or its reply being written
    kLinger,   // after a reply that left a body unread: reading it away before the close
    kHttp2,    // speaking HTTP/2: its streams carry the requests
  };

  // One HTTP/2 stream's request and reply.
  struct Stream {
    HttpRequest request;
    // The request's token: the request itself goes to a worker.
    CancelToken cancel = CancelToken::never();
    std::size_t limit = 0;
    MemoryReservation held;
    bool reading = false;  // admitted, its body arriving
    bool head_only = false;
    std::shared_ptr<ReplyChannel> channel;
    // While reading: the body must be in whole by `body_deadline`, and may stall for io_timeout
    // from `last_read`.
    SteadyTime body_deadline = SteadyTime::max();
    SteadyTime last_read{};
    // While the session holds reply bytes for it: a whole reply must be taken by
    // `reply_deadline`, and the bytes may wait for the client's window for io_timeout from
    // `last_drained`.
    SteadyTime reply_deadline = SteadyTime::max();
    SteadyTime last_drained{};
    bool given_up = false;  // reset for a reply not taken in time, the reset not yet sent
  };

  Connection(std::uint64_t id, int fd, std::optional<PeerAddress> peer)
      : id(id), fd(fd), peer(peer) {}
  ~Connection() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // True once `buffer` holds a whole request head. Resumes where the last look ended, so a head
  // arriving in many pieces is searched once.
  bool head_complete() {
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    constexpr std::string_view kEnd = "\r\n\r\n";
    const std::size_t from = scanned < kEnd.size() ? 0 : scanned - (kEnd.size() - 1);
    const bool found = held.find(kEnd, from) != std::string_view::npos;
    scanned = held.size();
    return found;
  }

  void queue_output(std::string bytes) {
    if (bytes.empty()) return;
    out_bytes += bytes.size();
    out.push_back(std::move(bytes));
  }

  const std::uint64_t id;
  const int fd;
  const std::optional<PeerAddress> peer;
  State state = State::kIdle;
  bool closed = false;
  // A request was read from it: its bytes are HTTP/1.1 for good.
  bool spoke_http1 = false;
  // The client will send nothing more (it shut down its side, or reset).
  bool peer_closed = false;
  beast::flat_buffer buffer;
  // How much of `buffer` head_complete has looked through.
  std::size_t scanned = 0;
  // Bytes to send, the first of them sent up to `out_offset`.
  std::deque<std::string> out;
  std::size_t out_offset = 0;
  std::size_t out_bytes = 0;
  std::uint32_t events = 0;

  // What it waits for, when it began to, and its node in the table's lists: the connection
  // table's to keep (see connection_table.hpp).
  enum class Wait {
    kNone,     // the router is working on its request, or reading its body
    kRequest,  // a request (idle, a head begun), the end of an unread body it reads away, or its
               // turn for a request it pipelined
    kClient,   // the client to take bytes, or to open its HTTP/2 window
  };
  Wait wait = Wait::kNone;
  SteadyTime since{};
  std::list<std::uint64_t>::iterator waiting_node;
  // It has carried a request that passed the access gate.
  bool gated = false;
  // The round of accepting that took it in.
  std::uint64_t round = 0;
  // What its read buffer holds of the memory budget.
  MemoryReservation buffer_held;
  // When its head must be in whole: fixed by the head's first byte, never moved by later ones.
  SteadyTime head_deadline = SteadyTime::max();
  SteadyTime body_deadline = SteadyTime::max();
  SteadyTime last_read{};
  // A whole reply must be taken by then; each write may stall for io_timeout from `last_write`.
  // Whole replies to requests that came pipelined count as one: the time allowed is for the
  // bytes of all of them (`burst_bytes`), less the time the client already took over those
  // before (`burst_taken`). Otherwise a client that takes each reply just in time (as one whose
  // socket the kernel lets through a few bytes at a time under memory pressure does) would hold
  // its connection for as long as it has requests queued.
  SteadyTime write_deadline = SteadyTime::max();
  SteadyTime reply_started{};
  std::size_t burst_bytes = 0;
  SteadyTime::duration burst_taken{};
  SteadyTime last_write{};
  SteadyTime linger_until{};
  // The earliest timer the poller holds for it, and that timer's place in the poller's timers.
  SteadyTime timer_at = SteadyTime::max();
  std::size_t timer_slot = 0;

  // The request in progress.
  std::optional<BodyParser> body_parser;
  HttpRequest request;
  MemoryReservation held;
  CancelToken cancel = CancelToken::never();
  std::shared_ptr<ReplyChannel> channel;
  bool keep_alive = false;
  bool head_only = false;
  bool body_unread = false;
  bool reply_keep_alive = false;
  bool reply_done = false;
  // Close once the output is sent, whatever the reply said (a streamed reply broke off).
  bool close_after = false;
  // The client sent more before the request in progress was taken up: it pipelines, and its next
  // request waits as go_on says. A client that waits for each reply never has.
  bool sent_ahead = false;
  // The reply has left the poller but not yet the kernel, and a request pipelined behind it waits
  // until it has (see go_on).
  bool awaiting_drain = false;
  // Among the connections served the requests their clients pipelined, or waiting for a place
  // there (see go_on).
  enum class PipelinePlace { kNone, kServed, kQueued };
  PipelinePlace pipeline_place = PipelinePlace::kNone;

  // HTTP/2: the session, the streams with a request, and whether the session asked to end.
  // The events before the session, so that the session goes first.
  std::unique_ptr<Http2Session::Events> h2_events;
  std::unique_ptr<Http2Session> h2;
  std::map<std::int32_t, Stream> streams;
  bool h2_ended = false;
};

}  // namespace pellorin::platform::server
