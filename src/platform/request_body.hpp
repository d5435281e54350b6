// The server frame's reading of a request body: the raw bytes under the route's limit, or one
// JSON value with the server's own plain-text refusals. The route table runs these before a
// handler; the in-process copy of a table runs the same steps on a body already in the request.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "platform/memory_budget.hpp"

namespace pellorin::platform {

// Hands a request's body to the route table, at most `limit` bytes: the server frame's reader
// reports a body it could not read whole, and tests script their own.
class BodyReader {
 public:
  enum class Failure {
    kTooLarge,
    kBroken,
    kOverBudget,  // the memory budget cannot hold what arrived
  };
  struct Error {
    Failure failure = Failure::kBroken;
    std::string cause;  // what broke the read, for kBroken
  };
  virtual ~BodyReader() = default;
  virtual std::expected<std::string, Error> read(std::size_t limit) = 0;

  // Reads as read() does, with the whole body held in `held` once it is in.
  std::expected<std::string, Error> read_held(std::size_t limit, MemoryReservation& held);
};

// A body the server refuses before any handler runs: its status and plain text.
struct BodyRefusal {
  unsigned status = 400;
  std::string text;
  // The memory budget could not hold the body or its parsed form; the route answers in its own
  // form rather than with `text`.
  bool over_budget = false;
};

inline constexpr std::string_view kMemoryBudgetRefusal =
    "The router's memory for request bodies is exhausted";

inline constexpr std::string_view kJsonContentTypeRefusal =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLargeRefusal =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kBodyReadRefusalPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kJsonParseRefusalPrefix =
    "Failed to parse the request body as JSON: ";

// The content-length the client declared, when it is one decimal number.
std::optional<std::size_t> declared_body_length(const Headers& headers);

// True when the media type of the value (before any ";" parameter, without surrounding blanks,
// letter case ignored) is application/json or an application type whose subtype ends "+json".
// A value with control bytes is not one.
bool is_json_content_type(std::string_view value);

// Puts the body into `request.body`: from `reader` when there is one, else it is already there
// and only its size is checked. Over `limit`: 413; any other read failure: 400 with the cause.
// The body is held in `held` (503, over_budget, when the budget cannot hold it). The server frame
// reads a body itself, drawing on the budget as its bytes arrive, and hands the result over.
std::expected<void, BodyRefusal> read_request_body(HttpRequest& request, BodyReader* reader,
                                                   std::size_t limit, MemoryReservation& held);

// The JSON extraction, in order: the first content-type value must name JSON (415, checked
// before the body is read, so a refused body stays unread); the body is read as by
// read_request_body; it must be one JSON value with nothing but white space around it (400 with
// the parser's description). The value is parsed from `request.body` in place, its tree held in
// `held` beside the text. With a `taken_member`, a string value of that member of the root is
// not copied: the body's own buffer becomes that string (parse_json_taking_member), and
// `request.body` is left empty.
std::expected<Json, BodyRefusal> extract_json_body(HttpRequest& request, BodyReader* reader,
                                                   std::size_t limit, MemoryReservation& held,
                                                   std::string_view taken_member = {});

// The refusal as the server sends it: plain text, "text/plain; charset=utf-8".
HttpReply refusal_reply(BodyRefusal refusal);

}  // namespace pellorin::platform
