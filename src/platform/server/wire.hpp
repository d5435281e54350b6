// The HTTP/1.1 wire: what a request target and its transfer codings say, a body grown as it
// arrives, and how a reply's pieces are framed (head, chunk size line, body, chunk end).
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"

namespace pellorin::platform::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Splits the request target into path, query and authority.
void split_target(std::string_view target, HttpRequest& request);

// The client waits for an interim 100 (Continue) before it sends its body.
bool expects_continue(const Headers& headers);

// More than one Host line: which host the request is for cannot be told, and an HTTP/1.1 request
// that says so is refused whatever its route (RFC 9112 3.2).
bool repeats_host(const Headers& headers);

// What a request's transfer codings ask of the server: a body that ends where its final coding,
// chunked, says; a coding it does not undo (501); or a final coding other than chunked, which
// leaves the body's end unknown (400).
enum class TransferCodings { kNone, kChunked, kUnsupported, kUnframed };

TransferCodings transfer_codings(const Headers& headers);

// A request body grown as its bytes arrive: capacity is reserved for what came, never for what a
// length header declares, and never beyond `bound` (the declared length or the route's limit).
struct GrowingBody {
  struct value_type {
    std::string text;
    std::size_t bound = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length && *length < body_.bound) body_.bound = static_cast<std::size_t>(*length);
      ec = {};
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      const std::size_t size = beast::buffer_bytes(buffers);
      std::string& text = body_.text;
      const std::size_t needed = text.size() + size;
      if (needed > text.capacity()) {
        const std::size_t doubled = std::max<std::size_t>(2 * text.capacity(), 4096);
        text.reserve(std::max(needed, std::min(doubled, std::max(body_.bound, needed))));
      }
      for (auto piece : beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(piece.data()), piece.size());
      }
      ec = {};
      return size;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using BodyParser = http::request_parser<GrowingBody>;

// Serializes a reply head: the fields in order, then the connection and framing fields as the
// message says. Throws what beast throws for a field it cannot carry.
std::string encode_head(unsigned status, const Headers& headers, bool keep_alive,
                        std::optional<std::size_t> whole_size);

// The line that opens a chunk of `size` bytes.
std::string chunk_size_line(std::size_t size);

inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

HttpReply plain_reply(unsigned status, std::string_view text);

// One step of a reply on its way from the worker that makes it to the poller that sends it.
struct ReplyPiece {
  enum class Kind {
    kWhole,  // status, headers and the whole body: the reply is done
    kHead,   // status and headers of a streamed reply
    kData,   // the next piece of a streamed body
    kEnd,    // the streamed body is complete
    kAbort,  // the streamed body broke off, or the reply could not be made
    kSent,   // written by the worker itself (`sent_as` says what): `bytes` holds what the
             // socket did not take
  };
  Kind kind = Kind::kAbort;
  unsigned status = 0;
  Headers headers;
  std::string bytes;
  // The connection closes after this reply (an HTTP/1.1 request the handler failed on).
  bool close = false;
  Kind sent_as = Kind::kWhole;
};

// How a piece of an HTTP/1.1 reply goes on the wire: the bytes before its body (the head, or a
// chunk's size line), whether its body follows, and the bytes after it. Throws what encode_head
// throws for a head it cannot write.
struct WireFrame {
  std::string before;
  bool body = false;
  std::string_view after;
};

WireFrame wire_frame(const ReplyPiece& piece, bool keep_alive, bool head_only);

}  // namespace pellorin::platform::server
