// An HTTP/2 client for tests (h2c with prior knowledge), over nghttp2's client session. The
// session part moves bytes only, so unit tests can wire it to a server session in memory; the
// connection part drives it over a loopback socket. Both can misbehave on purpose: stop reading
// one stream, reset streams in a burst, send a header list of any size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/headers.hpp"

namespace pellorin::testing {

// What the client saw of one stream.
struct H2Stream {
  unsigned status = 0;              // of the final reply head; 0 before it
  std::vector<unsigned> interim{};  // the statuses of interim (1xx) heads, in order
  Headers headers{};
  std::vector<std::string> data{};            // each DATA frame's payload, in order
  bool head_ended_stream = false;             // the reply head carried END_STREAM
  bool ended = false;                         // the server ended the stream
  std::optional<std::uint32_t> reset_code{};  // the server's RST_STREAM
  bool closed = false;

  std::string body() const;
};

struct H2GoAway {
  std::int32_t last_stream_id = 0;
  std::uint32_t error_code = 0;
};

class H2ClientSession {
 public:
  H2ClientSession();
  ~H2ClientSession();
  H2ClientSession(const H2ClientSession&) = delete;
  H2ClientSession& operator=(const H2ClientSession&) = delete;

  // Opens a stream: `body` absent ends the stream with the head; present (even empty) follows it
  // as DATA, which ends the stream unless `body_ends` is false (the body then never ends). Header
  // names are sent as given, so pass them in lower case. Returns the stream id, or 0 when nghttp2
  // refused to queue it. A stream may wait for a free slot under the server's concurrent stream
  // limit once the client has read the server's settings.
  std::int32_t open(std::string_view method, std::string_view path, const Headers& headers = {},
                    std::optional<std::string> body = std::nullopt,
                    std::string_view authority = "localhost", bool body_ends = true);
  void reset(std::int32_t stream, std::uint32_t error_code = 0x8 /* CANCEL */);
  // Opens `count` streams (POST with a body still to come) and resets each right after its
  // head, all in the next output(): the rapid-reset pattern. Returns the stream ids.
  std::vector<std::int32_t> rapid_reset(int count, std::string_view path = "/");
  // From now on the stream's received bytes are not acknowledged (no WINDOW_UPDATE for the
  // stream; the connection's window is still given back), so the server must stall it.
  void stop_reading(std::int32_t stream);
  // Gives back the window for what a stream that stopped reading has received so far: the server
  // may send that much more.
  void acknowledge(std::int32_t stream);
  // More body for a stream opened with a body that does not end; `last` ends it.
  void send_body(std::int32_t stream, std::string_view bytes, bool last = false);

  // Opens the client's windows to 1 GiB, for each stream and for the connection, as a client does
  // that wants large replies at once: the server may then send that much without hearing from
  // the client. Call before the first output().
  void widen_windows();

  // Bytes to send to the server (the preface first).
  std::string output();
  // Bytes from the server; false when nghttp2 found them malformed.
  bool input(std::string_view bytes);
  // Neither side has anything more to say.
  bool done() const;

  // The stream, or nullptr when it was never opened.
  const H2Stream* stream(std::int32_t id) const;
  const std::optional<H2GoAway>& goaway() const { return goaway_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<H2GoAway> goaway_;
  std::string queued_;  // frames already taken from nghttp2 for the next output()
};

// Header fields of about `bytes` in all (as HTTP/2 counts a header list: name, value and 32 per
// field), in fields of at most 8 KiB: for header lists over or under a server's limit.
Headers header_list_of(std::size_t bytes);

// The client over a TCP connection to 127.0.0.1, prior knowledge: the preface goes first.
class H2Client {
 public:
  static std::expected<std::unique_ptr<H2Client>, std::string> connect(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Open streams, reset them, stop reading them and look at them here; wait() moves the bytes.
  H2ClientSession& session() { return session_; }
  const H2Stream* stream(std::int32_t id) const { return session_.stream(id); }
  const std::optional<H2GoAway>& goaway() const { return session_.goaway(); }

  // Sends what the session has queued, then reads and answers the server until `until` holds,
  // the server closes the connection, or `timeout` passes. Returns whether `until` held.
  bool wait(const std::function<bool(const H2ClientSession&)>& until,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the stream is closed (ended or reset).
  bool wait_closed(std::int32_t stream,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The server closed the connection (end of stream or a reset).
  bool closed_by_server() const { return closed_; }

 private:
  explicit H2Client(int fd) : fd_(fd) {}
  bool send_pending();

  int fd_ = -1;
  H2ClientSession session_;
  bool closed_ = false;
};

}  // namespace pellorin::testing
