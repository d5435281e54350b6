/*
 * Frames HTTP/1.1 traffic in both directions: it reads a request's target, Host, Expect and
 * Transfer-Encoding fields, and it writes reply heads and chunk framing. encode_head builds each
 * head through a Beast response serializer with an empty body, so Beast adds the Connection and
 * framing fields itself. wire_frame turns one ReplyPiece into the bytes sent before and after its
 * body, using encode_head for heads and chunk_size_line for data chunks. A streamed reply
 * therefore goes out as one kHead frame, kData frames, then a kEnd frame that writes the last
 * chunk.
 */
#include "platform/server/wire.hpp"

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "platform/text.hpp"

namespace pellorin::platform::server {

// Splits the request target into path, query and authority.
void split_target(std::string_view target, HttpRequest& request) {
  std::string_view rest = target;
  auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos && rest.front() != '/') {
    rest.remove_prefix(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?#");
    request.authority = std::string(rest.substr(0, authority_end));
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (rest.empty() || rest.front() != '/') {
      request.path = "/";
    }
  }
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    request.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // An origin-form target sets the path to whatever remains, even when that is empty.
  if (request.path.empty() || !rest.empty()) request.path = std::string(rest);
}

bool expects_continue(const Headers& headers) {
  const auto expect = headers.get("expect");
  return expect && header_name_equals(*expect, "100-continue");
}

bool repeats_host(const Headers& headers) { return headers.get_all("host").size() > 1; }

TransferCodings transfer_codings(const Headers& headers) {
  std::vector<std::string> codings;
  for (auto value : headers.get_all("transfer-encoding")) {
    while (!value.empty()) {
      // A missing comma counts as the end of the value, so the last element is read like the
      // others.
      const auto comma = std::min(value.find(','), value.size());
      const auto coding = trim_http_whitespace(value.substr(0, comma));
      if (!coding.empty()) codings.push_back(ascii_lowercase(coding));
      value.remove_prefix(std::min(comma + 1, value.size()));
    }
  }
  // A Transfer-Encoding field with only commas or blanks still counts as present, and it leaves
  // the body's end unknown.
  if (codings.empty())
    return headers.contains("transfer-encoding") ? TransferCodings::kUnframed
                                                 : TransferCodings::kNone;
  if (codings.back() != "chunked") return TransferCodings::kUnframed;
  // "gzip, chunked" lands here, while "chunked, gzip" is caught by the check above.
  if (codings.size() > 1) return TransferCodings::kUnsupported;
  return TransferCodings::kChunked;
}

// Serializes a reply head: the fields in order, then the connection and framing fields as the
// message says. Throws what beast throws for a field it cannot carry.
std::string encode_head(unsigned status, const Headers& headers, bool keep_alive,
                        std::optional<std::size_t> whole_size) {
  // 11 is HTTP/1.1.
  http::response<http::empty_body> message{static_cast<http::status>(status), 11};
  for (const auto& [name, value] : headers.fields()) message.insert(name, value);
  message.keep_alive(keep_alive);
  if (!whole_size) {
    message.chunked(true);
  } else if (http::to_status_class(status) == http::status_class::informational || status == 204 ||
             status == 304) {
    // Such a reply has no body, and says no length.
    if (*whole_size > 0) throw std::invalid_argument("a body on a reply that takes none");
  } else {
    message.content_length(*whole_size);
  }
  http::response_serializer<http::empty_body> serializer{message};
  // With split on, the serializer stops once the head is done, and the loop collects just those
  // bytes.
  serializer.split(true);
  std::string out;
  beast::error_code ec;
  while (!serializer.is_header_done()) {
    std::size_t taken = 0;
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto piece : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(piece.data()), piece.size());
        taken += piece.size();
      }
    });
    if (ec) throw std::runtime_error(ec.message());
    serializer.consume(taken);
  }
  return out;
}

// The line that opens a chunk of `size` bytes.
std::string chunk_size_line(std::size_t size) {
  // Twenty characters fit every 64-bit size in hex, which takes at most sixteen digits. For
  // example, 255 gives "ff\r\n".
  std::array<char, 20> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), size, 16);
  std::string out(digits.data(), end);
  out += "\r\n";
  return out;
}

HttpReply plain_reply(unsigned status, std::string_view text) {
  HttpReply reply;
  reply.status = status;
  reply.headers.add("Content-Type", "text/plain; charset=utf-8");
  reply.body = std::string(text);
  return reply;
}

WireFrame wire_frame(const ReplyPiece& piece, bool keep_alive, bool head_only) {
  switch (piece.kind) {
    case ReplyPiece::Kind::kWhole:
      return {
          encode_head(piece.status, piece.headers, keep_alive, piece.bytes.size()), !head_only, {}};
    case ReplyPiece::Kind::kHead:
      return {encode_head(piece.status, piece.headers, keep_alive, std::nullopt), false, {}};
    case ReplyPiece::Kind::kData:
      // The "\r\n" after the data closes the chunk.
      return {chunk_size_line(piece.bytes.size()), true, "\r\n"};
    case ReplyPiece::Kind::kEnd:
      // A reply to HEAD has no body, not even the chunked one's end.
      return {{}, false, head_only ? std::string_view() : kLastChunk};
    case ReplyPiece::Kind::kAbort:
    case ReplyPiece::Kind::kSent:
      break;
  }
  // kAbort and kSent give an empty frame, which has no bytes and no body.
  return {};
}

}  // namespace pellorin::platform::server
