// The poller: the role a server thread takes in turns. It accepts, reads request heads and bodies
// and HTTP/2 frames, judges each head against the route table, writes replies, and keeps every
// connection with its deadlines; workers run the handlers.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/server/connection.hpp"
#include "platform/server/connection_table.hpp"
#include "platform/server/connection_timers.hpp"
#include "platform/server/workers.hpp"

namespace pellorin::platform::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How often a stopping poller looks whether its last connections have gone.
constexpr std::chrono::milliseconds kStopCheck{200};
// How long accepting rests when the process is out of descriptors and no idle connection can be
// closed to make room, so that it does not turn into a busy loop.
constexpr std::chrono::milliseconds kAcceptPause{20};
// Connections accepted in one turn of the poller, so that a flood of connects cannot keep it from
// the connections it already holds.
constexpr int kAcceptBatch = 64;
// A connection waiting for a request keeps a read buffer of at most this capacity; a larger one
// (left by a large body) is given back, so that many idle connections hold little memory.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;
// Bytes read from a socket in one call.
constexpr std::size_t kReadPiece = 64 * 1024;
// While a request is in progress the bytes a client sends after it (its next requests) are read
// up to this many and then left in the socket until the reply is done.
constexpr std::size_t kPipelinedBytes = 128 * 1024;
// Reply bytes the kernel may hold unsent for one connection (TCP_NOTSENT_LOWAT): past them a
// write takes nothing more, and the rest waits with the poller, where the connection counts as
// waiting for its client. Without the bound the kernel would take up to its send buffer
// (megabytes on loopback) of a reply nobody reads before the connection counted. Bytes sent and
// not yet acknowledged are not counted: a client on a long path may have hundreds of kilobytes
// in flight.
constexpr int kUnsentBytes = 16 * 1024;
// How long a connection reading away an unread body keeps at it once the server stops.
constexpr std::chrono::milliseconds kStopLinger{1000};
// Open connections fewer than the peak by this many: load has fallen, and the memory the
// connections that went held is given back to the system.
constexpr std::size_t kTrimDrop = 256;
// Fewer connections than the peak, and none come or gone for this long: load has fallen as far as
// it goes for now, and the memory of those that went is given back however few they were.
constexpr std::chrono::milliseconds kTrimQuiet{1000};
// Why a body that missed its deadline failed.
constexpr std::string_view kBodyLate = "the body did not arrive in time";

// The poller's ids for its two descriptors that are not connections.
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = 1;

struct Poller {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ServerLimits limits;
  ThreadStarter start_thread;
  int wake_fd = -1;
  int epoll_fd = -1;
  std::atomic<bool> stopping{false};
  bool stop_seen = false;
  bool accept_paused = false;
  const Router* router = nullptr;
  std::optional<WorkerPool> pool;
  // Calls the test's probe at a named point of the server's own work.
  FaultProbe probe;
  // Requests that became complete in the current step of the polling turn. Whatever step
  // completes one (a read, a timer, a reply that let a pipelined request go), the turn gives
  // them out at the end of that step, before the poller blocks: see give_out().
  std::vector<std::unique_ptr<Job>> completed;
  bool listening = true;
  std::optional<ReadyList> ready;
  std::optional<ConnectionTable> table;
  // Connections whose buffer holds a next request that came before their last reply went.
  std::vector<std::uint64_t> pipelined;
  // Connections served such requests now, at most limits.pipelining_connections (some may have
  // left their place since), and those waiting for a place, longest waiting first (see go_on).
  std::vector<std::uint64_t> pipeline_places;
  std::deque<std::uint64_t> pipeline_queue;
  // The round of accepting in progress: a connection it took in is never closed to make room
  // for another in the same round.
  std::uint64_t round = 0;
  // The most connections open since memory was last given back to the system.
  std::size_t open_peak = 0;
  // When memory is given back if the connections open stay `open_seen` (see trim_due).
  SteadyTime trim_at = SteadyTime::max();
  std::size_t open_seen = 0;
  ConnectionTimers timers;
  std::uint64_t next_id = 2;
  std::array<char, kReadPiece> scratch{};

  ~Poller();

  void wake();

  bool arm(int op, int fd, std::uint64_t id, std::uint32_t events);

  Connection* find(std::uint64_t id) { return table->find(id); }

  // Closes the connection once the poller is done with its events; its request, if one is in
  // progress, is canceled.
  void close(Connection& c);

  void reap() { table->reap(); }

  // Accepting rests while every connection allowed is serving a request, and resumes when one
  // leaves or goes back to waiting.
  void set_accepting(bool on);

  // Closes the connection the table picks to make room; false when none may be closed.
  bool make_room();

  void accept_waiting();

  void add_connection(int fd, std::optional<PeerAddress> peer);

  // --- Deadlines -------------------------------------------------------------------------------

  SteadyTime deadline_of(const Connection& c) const;

  // When an HTTP/2 connection as a whole is given up: its socket stalled, or it stayed idle.
  SteadyTime h2_connection_deadline(const Connection& c) const;

  // When one HTTP/2 stream's body or reply has taken too long, as an HTTP/1.1 connection's would.
  SteadyTime stream_deadline(const Connection& c, std::int32_t id,
                             const Connection::Stream& stream) const;

  // The end of the time `bytes` may take to move at the minimum rate, after io_timeout.
  SteadyTime transfer_deadline(SteadyTime now, std::size_t bytes) const;

  // Makes sure a timer runs no later than the connection's deadline.
  void schedule(Connection& c);

  // Runs the timers that are due; returns how long the poller may then sleep.
  int run_timers();

  // When the memory of the connections that went is given back, unless more come or go before:
  // never while none has gone since it was last given back.
  SteadyTime trim_due(SteadyTime now);

  // The connection's time is up.
  void expire(Connection& c);

  // --- Events ----------------------------------------------------------------------------------

  // Polls the connection for what it can use now, and keeps its timer.
  void update(Connection& c);

  void on_event(Connection& c, std::uint32_t events);

  void on_readable(Connection& c, std::uint32_t events);

  // The client has shut down its side, or is gone.
  void on_peer_closed(Connection& c);

  // Moves the connection on with what its buffer holds.
  void progress(Connection& c);

  // --- HTTP/1.1 requests -----------------------------------------------------------------------

  void start_request(Connection& c);

  // Feeds the body parser from the buffer; hands the request to a worker once the body is whole.
  // What arrives is drawn from the memory budget as it comes, for the capacity it takes.
  void feed_body(Connection& c);

  // The body cannot be read whole: the route answers the failure, and the connection closes
  // after the reply, reading away what the client still sends.
  void fail_body(Connection& c, BodyReader::Error error);

  // Sets a complete request aside, to be given out at the end of this step (give_out).
  void submit(const std::shared_ptr<ReplyChannel>& channel, HttpRequest request,
              std::optional<BodyReader::Error> failure, MemoryReservation held, bool head_only);

  void hand_off(Connection& c, HttpRequest request, std::optional<BodyReader::Error> failure);

  bool keep_alive_now(const Connection& c) const;

  // Queues a whole reply; a head that cannot be written turns it into a plain 500.
  void deliver_whole(Connection& c, ReplyPiece piece);

  // Queues a piece of the reply as `frame` puts it on the wire.
  void queue_frame(Connection& c, WireFrame frame, std::string body);

  // The frame's own plain-text answer; the connection closes after it.
  void answer_plain(Connection& c, unsigned status, std::string_view text);

  // A whole reply must be taken within io_timeout plus its body at the minimum rate, so a
  // client that reads a trickle cannot hold the connection for as long as it likes.
  void start_write(Connection& c, std::size_t body_size);

  // Takes one piece of the reply from the worker's queue into the output.
  void take_piece(Connection& c, ReplyPiece piece);

  // Writes what the connection has to send and takes more from its worker while there is room;
  // moves on once the reply is sent.
  void drive(Connection& c);

  // Sends what the socket takes now; false when the connection broke (it is then closed).
  bool write_out(Connection& c);

  // Whether the connection closes once its reply is sent, rather than waiting for its next
  // request.
  bool closes_after_reply(const Connection& c) const;

  // Whether a connection whose reply is sent goes on now, to its next request or to its close;
  // false while a request its client pipelined must wait.
  bool go_on(Connection& c);

  // Whether a place among the connections served pipelined requests is free.
  bool pipeline_place_free();

  // Gives free places to connections waiting for one, to be served by serve_pipelined; false
  // when it gave none.
  bool give_pipeline_places();

  // The reply is sent: the connection waits for its next request, reads away an unread body, or
  // closes.
  void finish_reply(Connection& c);

  // Serves the requests that waited in their connection's buffer for the reply before them.
  void serve_pipelined();

  // After the reply to a request whose body was left unread: stops sending, then reads away what
  // the client still sends until it stops or the linger time is spent. Closing with unread bytes
  // would answer them with a reset, which can discard the reply before a client still sending its
  // body gets to read it.
  void linger(Connection& c);

  std::unique_ptr<Job> poll_turn();
  std::unique_ptr<Job> give_out();
  void refuse_unthreaded(Job& job);
  void trim_if_fallen();

  // Runs one connection's work; memory that runs out in it closes that connection alone.
  template <class Work>
  void guarded(Connection& c, Work&& work) {
    try {
      work();
    } catch (...) {
      close(c);
    }
  }

  Connection::Wait waits_for(const Connection& c) const;

  // Takes what the workers queued for their connections.
  void drain_ready();

  void close_waiting();

  // --- HTTP/2 ----------------------------------------------------------------------------------

  // Takes the session's events as they come: none of them calls back into the session but for
  // the interim 100 of a body it asks for, so a reply made on the spot goes through the stream's
  // queue like a worker's.
  class StreamEvents final : public Http2Session::Events {
   public:
    StreamEvents(Poller& impl, Connection& c) : impl_(impl), c_(c) {}
    void on_request_head(std::int32_t stream, HttpRequest head, bool ends_stream) override {
      impl_.on_stream_head(c_, stream, std::move(head), ends_stream);
    }
    void on_request_data(std::int32_t stream, std::string_view bytes) override {
      impl_.on_stream_data(c_, stream, bytes);
    }
    void on_request_end(std::int32_t stream) override { impl_.on_stream_end(c_, stream); }
    void on_stream_close(std::int32_t stream, std::uint32_t) override {
      impl_.on_stream_close(c_, stream);
    }
    void on_body_drained(std::int32_t stream) override { impl_.on_stream_drained(c_, stream); }

   private:
    Poller& impl_;
    Connection& c_;
  };

  // The connection began with the HTTP/2 preface: its session takes every byte from here on.
  void start_h2(Connection& c);

  void receive_h2(Connection& c, std::string_view bytes);

  void on_stream_head(Connection& c, std::int32_t id, HttpRequest request, bool ends_stream);

  // What arrives is drawn from the memory budget as it comes, for the capacity it takes.
  void on_stream_data(Connection& c, std::int32_t id, std::string_view bytes);

  void on_stream_end(Connection& c, std::int32_t id);

  // Finished, reset by the client, or the connection ended: a reply still on its way is
  // abandoned, which fires its request's token.
  void on_stream_close(Connection& c, std::int32_t id);

  void on_stream_drained(Connection& c, std::int32_t id);

  // Streams whose time is up: a body that did not arrive in time fails as it would over
  // HTTP/1.1 (its route answers); a reply the client does not take in time is reset. The
  // connection's other streams go on.
  void expire_streams(Connection& c);

  void fail_stream_body(Connection::Stream& stream, BodyReader::Error error);

  void hand_off_stream(Connection::Stream& stream, HttpRequest request,
                       std::optional<BodyReader::Error> failure);

  // Queues a reply made on the poller, to be sent as a worker's would be.
  static void answer_stream(Connection::Stream& stream, HttpReply reply);

  // Passes the stream's queued reply pieces to the session while its unsent body is under the
  // bound: a stream whose client stops reading stalls only its own worker.
  void pump_stream(Connection& c, std::int32_t id, Connection::Stream& stream);

  // Moves replies into the session and the session's frames out to the socket.
  void drive_h2(Connection& c);
};

}  // namespace pellorin::platform::server
