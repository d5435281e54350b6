// A scripted HTTP/1.1 server on 127.0.0.1 that stands in for a model provider in end-to-end
// tests. Each request is logged, then answered by the first rule that matches it; what the rule
// does (answer, stream, stall, hang up) is exactly what the router under test has to cope with.
// Every connection runs on its own thread, so a stalled reply never holds up another request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/headers.hpp"

namespace pellorin::testing {

// Which requests a rule answers. A member left empty matches anything.
struct Match {
  std::optional<std::string> method{};
  std::optional<std::string> path{};           // the target without its query, exactly
  std::optional<std::string> path_prefix{};    // the target without its query starts with this
  std::optional<std::string> target{};         // the target with its query, exactly
  std::optional<std::string> model{};          // the JSON body's "model" member, a string
  std::optional<std::string> authorization{};  // the Authorization header's value, exactly
};

// A whole reply. Content-Length is added unless the headers already give a length or a
// transfer encoding.
struct Reply {
  int status = 200;
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // before the status line is written
};

struct Piece {
  std::chrono::milliseconds delay{0};  // before this piece is written
  std::string bytes{};                 // an empty piece only waits: a zero chunk would end the body
};

// A chunked reply: the head goes out at once, then one chunk per piece, each written and flushed
// after its delay.
struct Stream {
  int status = 200;
  Headers headers{};
  std::vector<Piece> pieces{};
  bool close_mid_body = false;  // close the socket after the last piece instead of ending the body
  Headers trailers{};           // sent after the last chunk
};

// Reads the request and never answers; ends when the peer closes or the server stops.
struct Stall {};

// Closes the connection right after reading the request, without a byte of reply.
struct Hangup {};

using Action = std::variant<Reply, Stream, Stall, Hangup>;

struct Rule {
  Match match{};
  Action action{};
  bool once = false;  // removed after answering one request
};

struct RecordedRequest {
  std::string method{};
  std::string target{};  // as sent, query included
  std::string path{};    // the target without its query
  Headers headers{};
  std::string body{};
  std::chrono::steady_clock::time_point arrival{};  // when the whole request had been read
  std::uint64_t connection_id = 0;                  // the same for requests sharing a connection
};

class FakeUpstream {
 public:
  // Listens on an ephemeral loopback port at once. Throws std::runtime_error when it cannot;
  // a test has nothing to run without it.
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // A loopback URL where connections are refused: its port is held bound but never listens, so
  // nothing else can take it while the test process runs.
  static std::string refused_url();

  // Rules are tried in the order added; a request that matches none is answered 404 with a body
  // naming the request.
  void add_rule(Rule rule);
  void clear_rules();

  std::vector<RecordedRequest> requests() const;
  // True once at least `count` requests have been logged.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // True once the peer of the connection has closed it (or reset it).
  bool wait_for_close(std::uint64_t connection_id, std::chrono::milliseconds timeout) const;
  bool closed_by_peer(std::uint64_t connection_id) const;
  // Bytes of streamed pieces written so far, over every connection: how far a reply has run ahead
  // of a reader that stopped reading it.
  std::uint64_t streamed_bytes() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellorin::testing
