// Any request body with any content type must be extracted or refused with one of the server's
// own replies, and any provider 429 body must get a scope, never a crash, hang or sanitizer trip.
// The target also holds the extraction to its contract:
//   - a body reaches the handler exactly when the content type names JSON, the body fits the
//     limit and the reader parses it; the handler sees the value the reader makes of it;
//   - a refusal is 415, 413 or 400 with its fixed text (or prefix), plain text, and the in-process
//     route table and a body read from the connection answer alike;
//   - a refused content type leaves the body unread.
//
// Input layout: byte 0 gives the content-type length n (0 to 63; 63 means no header), the next n
// bytes are the content type, the rest is the body. The route's limit is 64 bytes, so both sides
// of it are reached.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/, when there are any).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_router.hpp"
#include "platform/json.hpp"
#include "platform/request_body.hpp"
#include "scheduler/rate_limit_notices.hpp"
#include "support/body_reader.hpp"

namespace {

using namespace pellorin::platform;

constexpr std::size_t kLimit = 64;

struct Seen {
  int calls = 0;
  Json value;
};

Router json_router(Seen& seen) {
  Router router;
  router.json_route(
      "/x", "POST",
      [&seen](HttpRequest&, Json body) {
        ++seen.calls;
        seen.value = std::move(body);
        return HttpReply::empty(204);
      },
      kLimit);
  return router;
}

void check_refusal(const HttpReply& reply) {
  if (reply.headers.get("content-type") != "text/plain; charset=utf-8") abort();
  const std::string& text = reply.text();
  switch (reply.status) {
    case 415:
      if (text != kJsonContentTypeRefusal) abort();
      break;
    case 413:
      if (text != kBodyTooLargeRefusal) abort();
      break;
    case 400:
      if (!text.starts_with(kJsonParseRefusalPrefix)) abort();
      break;
    default:
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)pellorin::main::rate_limit_is_account_wide(input);
  if (input.empty()) return 0;

  const std::size_t type_length = static_cast<std::uint8_t>(input[0]) % 64;
  std::optional<std::string> content_type;
  std::string_view rest = input.substr(1);
  if (type_length != 63) {
    const std::size_t taken = std::min(type_length, rest.size());
    content_type = std::string(rest.substr(0, taken));
    rest.remove_prefix(taken);
  }
  const std::string body(rest);

  const bool json_type = content_type && is_json_content_type(*content_type);
  auto parsed = parse_json(body);
  const bool expect_handled = json_type && body.size() <= kLimit && parsed.has_value();

  Seen in_process_seen;
  Router in_process = json_router(in_process_seen);
  auto in_process_request = pellorin::testing::post_request("/x", content_type, body);
  HttpReply in_process_reply = in_process.dispatch(in_process_request, nullptr);

  Seen read_seen;
  Router read = json_router(read_seen);
  pellorin::testing::ScriptedBodyReader reader(body);
  auto read_request = pellorin::testing::post_request("/x", content_type);
  HttpReply read_reply = read.dispatch(read_request, &reader);

  if (in_process_reply.status != read_reply.status) abort();
  if (in_process_reply.text() != read_reply.text()) abort();
  if (!json_type && reader.reads != 0) abort();
  if (expect_handled) {
    if (in_process_seen.calls != 1 || read_seen.calls != 1) abort();
    if (!json_equal(in_process_seen.value, *parsed)) abort();
    if (!json_equal(read_seen.value, *parsed)) abort();
  } else {
    if (in_process_seen.calls != 0 || read_seen.calls != 0) abort();
    check_refusal(in_process_reply);
  }
  return 0;
}
