// The HTTP server frame: HTTP/1.1, and HTTP/2 with prior knowledge on the same port. One poller
// (on the thread that serves) owns every socket and never waits on one: it accepts, reads request
// heads and bodies and HTTP/2 frames, judges each head against the route table before any of its
// body is read (the access gate, the method, the body limit), writes replies, and reads away a
// body left unread before closing. A worker thread is given only a complete request; it runs the
// handler and hands the reply back whole, or piece by piece through a bounded queue that stops it
// pulling the reply stream while the client does not take the bytes. A client that goes away (a
// closed connection, an HTTP/2 stream reset, a failed write) fires its request's CancelToken.
// Stopping closes the listener, lets requests in flight finish (HTTP/2 connections are told so
// with GOAWAY), then returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_router.hpp"

namespace pellorin::platform {

struct ServerLimits {
  // Open connections at most, lowered to what the process's descriptor limit leaves room for.
  // When all are open, one that waits for its client (a request, or for the client to take
  // bytes) is closed to make room; only while none does accepting wait.
  std::size_t max_connections = 4096;
  std::size_t header_limit = 64 * 1024;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{75'000};
  // How long a whole request head may take to arrive once its first byte is in. Later bytes
  // never extend it, so a client that drips its head cannot hold a connection.
  std::chrono::milliseconds header_timeout{30'000};
  // How long reading a body or writing a reply may stall; a streamed reply whose client takes
  // nothing for this long is given up.
  std::chrono::milliseconds io_timeout{60'000};
  // A body as a whole must arrive within io_timeout plus its declared length read at this many
  // bytes per second, however steadily it trickles in; a chunked body, which declares none, is
  // allowed its route's body limit (32 MiB: about 9.5 minutes). A whole reply must be taken by
  // the client within io_timeout plus its body's size at the same rate.
  std::size_t min_body_rate = 64 * 1024;
  // Bytes of HTTP/2 frames one connection may have made in one go before the poller turns to its
  // other connections; the rest goes when its socket can take more.
  std::size_t h2_burst_bytes = 16 << 20;
  // HTTP/1.1 connections served the requests their clients pipelined at once; the others wait
  // their turn. Each is served until its pipeline ends or its client stops taking the replies, so
  // that clients that pipeline and never read are found out one after another, a few replies
  // each, however many of them come together.
  std::size_t pipelining_connections = 256;
  // After a refusal that left a request's body unread, the connection reads away what the
  // client still sends (so that closing does not reset the refusal away before the client reads
  // it) for at most `linger_total`, and gives up once the client sends nothing for `linger_gap`.
  std::chrono::milliseconds linger_total{30'000};
  std::chrono::milliseconds linger_gap{5'000};
  // How long a worker waits for the next piece of a streamed reply before it looks whether the
  // client is still there.
  std::chrono::milliseconds stream_poll{500};
};

// Runs a new worker's work on a thread of its own, detached; false when no thread could be
// started (the work is then dropped unrun). Empty means a thread with the worker stack
// (kWorkerStackBytes); tests put one here that fails.
using ThreadStarter = std::function<bool(std::function<void()> work)>;

// Where the server's own work can run out of memory, outside any handler.
enum class FaultSite {
  kPollerEvent,      // the poller handles one connection's socket event
  kWorkerReply,      // a worker hands a handler's reply on
  kConnectionAdded,  // the poller sets up a connection the table has taken in
  kTableNode,        // the connection table makes a connection's place in its lists
  kTimer,            // a connection's deadline has come
  kPipelined,        // the poller takes up a request that waited behind the reply before it
  kStreamData,       // an HTTP/2 stream's body bytes arrive
  kMemoryGivenBack,  // the poller gives the allocator's free memory back to the system
};
// Called at each such point; tests make it throw std::bad_alloc there, or count the points
// reached. Empty in the router.
using FaultProbe = std::function<void(FaultSite)>;

class HttpServer {
 public:
  // Binds the first address that host and port name and that can be bound and listened on: a
  // literal address as it stands (IPv6 in brackets or not), a host name's addresses in the
  // resolver's order.
  // Raises the process's soft descriptor limit to its hard limit where allowed. Fails with a
  // short reason; callers print their own message.
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(
      std::string_view host, std::string_view port, ServerLimits limits = {},
      ThreadStarter start_thread = {}, FaultProbe probe = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t local_port() const;

  // Serves until `stop` is called, then waits for every connection to close. The router must
  // outlive the call. A request that is complete but cannot get a thread is answered 503 (and
  // its HTTP/1.1 connection closed); an allocation that fails in the server's own work fails
  // that connection or request: no connection's failure ends the loop.
  void serve(const Router& router);

  // Thread-safe; may be called before or during `serve`.
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellorin::platform
