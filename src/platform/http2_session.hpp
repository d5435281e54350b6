// One connection's HTTP/2 server session (h2c with prior knowledge), over bytes the connection
// layer moves: no socket I/O inside. nghttp2 does the framing, HPACK and flow control; this
// class turns its callbacks into requests for the layer and takes replies back, whole or piece
// by piece. Not thread-safe: every call on the connection layer's poller thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"

namespace pellorin::platform {

// The HTTP/2 connection preface a client sends first.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// HTTP/2 error codes the connection layer uses.
inline constexpr std::uint32_t kHttp2NoError = 0x0;
inline constexpr std::uint32_t kHttp2InternalError = 0x2;
inline constexpr std::uint32_t kHttp2RefusedStream = 0x7;
inline constexpr std::uint32_t kHttp2Cancel = 0x8;

struct Http2Limits {
  // Advertised in SETTINGS_MAX_CONCURRENT_STREAMS. A stream beyond it is refused (RST_STREAM
  // REFUSED_STREAM) while the client has not acknowledged the settings; once it has, nghttp2
  // ends the connection with PROTOCOL_ERROR before any callback could refuse the one stream.
  std::uint32_t max_concurrent_streams = 100;
  // The HTTP/1.1 head limit, counted as HTTP/2 counts a header list (each field's name and value
  // plus 32 bytes). A request whose header list is larger is answered 431 on that stream alone.
  // A single name or value that takes over 64 KiB on the wire (after HPACK's Huffman coding) is
  // another matter: nghttp2's HPACK decoder refuses it (a limit built into the library), which
  // ends the connection with COMPRESSION_ERROR.
  std::size_t header_list_limit = 64 * 1024;
  // Client resets (RST_STREAM) a connection may send: a bucket of `reset_burst` resets, refilled
  // at `reset_rate` per second. An empty bucket ends the connection with GOAWAY. Twice the
  // concurrent streams lets a client cancel a full window of requests twice over in one go; an
  // agent cancels a request now and then, far below the refill.
  std::uint64_t reset_burst = 200;
  std::uint64_t reset_rate = 33;
  // CONTINUATION frames after one HEADERS frame; more end the connection with GOAWAY. A header
  // list at the limit needs at most four frames of the default 16 KiB size.
  std::size_t max_continuations = 8;
};

// One connection's HTTP/2 server session.
class Http2Session {
 public:
  // Implemented by the connection layer; called from inside receive() and produce().
  class Events {
   public:
    virtual ~Events() = default;
    // A request's head. `head` carries the method, the target (":path"), ":authority" as its
    // authority and the header fields, names in lower case, cookie fields joined into one. A
    // request whose host field names another host than its ":authority" is answered 400 here and
    // never delivered. `ends_stream`: the request has no body, and no on_request_end follows.
    virtual void on_request_head(std::int32_t stream, HttpRequest head, bool ends_stream) = 0;
    virtual void on_request_data(std::int32_t stream, std::string_view bytes) = 0;
    // The body after a head with ends_stream false is complete.
    virtual void on_request_end(std::int32_t stream) = 0;
    // A stream whose head was delivered is gone: finished, reset by either side, or the
    // connection ended (abandon()). error_code is the HTTP/2 error code, 0 when it completed.
    virtual void on_stream_close(std::int32_t stream, std::uint32_t error_code) = 0;
    // Some of the stream's body was framed: the layer may pull its producer again.
    virtual void on_body_drained(std::int32_t /*stream*/) {}
  };

  static std::expected<std::unique_ptr<Http2Session>, std::string> create(
      Events& events, const Http2Limits& limits = {});
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Bytes from the client, the preface included. False when the connection must end (a protocol
  // error, a flood bound reached): send what produce() still gives (the GOAWAY), then close.
  // A bound may also be found reached while the GOAWAY is framed: finished() then says so.
  bool receive(std::string_view bytes);

  // The reply head. Connection-specific fields (connection, keep-alive, transfer-encoding,
  // upgrade, proxy-connection) are dropped and names lower-cased. body_follows false: the stream
  // ends with the head. A reply that ends before the request's body has (a refusal) is followed
  // by RST_STREAM NO_ERROR, which asks the client to stop sending the body.
  void submit_response(std::int32_t stream, unsigned status, const Headers& headers,
                       bool body_follows);
  // An interim 100 (Continue) head, before the reply: a client that waits for it sends its body
  // now. Nothing once the reply has begun or the request's body has ended.
  void submit_continue(std::int32_t stream);
  // Appends reply body bytes; `last` ends the stream (bytes may be empty). Framed as DATA as the
  // peer's flow-control window allows, each piece as soon as it can go.
  void submit_body(std::int32_t stream, std::string bytes, bool last);
  // Body bytes taken by submit_body for the stream and not yet framed.
  std::size_t pending_body(std::int32_t stream) const;
  void reset_stream(std::int32_t stream, std::uint32_t error_code);

  // GOAWAY (NO_ERROR) with the last stream id taken: streams at or below it go on, streams above
  // it are not processed; finished() once they are done.
  void shutdown_gracefully();

  // Appends to `out` what is ready to send, at most `max` bytes; returns the bytes added.
  std::size_t produce(std::string& out, std::size_t max);
  bool wants_write() const;
  // Nothing more to read or write (after GOAWAY and every stream closed, or a fatal error).
  bool finished() const;
  // Streams whose head was delivered and that are not closed yet.
  std::size_t open_streams() const;

  // The connection is gone or being closed: every stream still open gets on_stream_close with
  // CANCEL. Call before destroying the session when it did not finish.
  void abandon();

 private:
  struct Impl;
  explicit Http2Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellorin::platform
