// Any JSON value given as a Responses request must convert to a chat request or give a message,
// never crash, throw or trip a sanitizer, however deep it nests. The target also holds the
// conversion to its contract:
//   - a failure always has a message;
//   - the caller's body is never changed;
//   - a converted request is an object with a string "model" and an array of "messages";
//   - every wire name in the map is the one its identity makes, and no identity has an empty
//     name.
//
// Input layout: byte 0 says whether the request has a replay key (odd) or not (even); the rest
// is JSON text, read with a nesting limit far above the server's so that deep values reach the
// code.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "responses_protocol/request_intake.hpp"

namespace {

using pellorin::platform::Json;
using namespace pellorin::responses_protocol;

void check_request(const Json& request) {
  if (!request.is_object()) abort();
  if (!pellorin::platform::member_or_null(request, "model").is_string()) abort();
  if (!pellorin::platform::member_or_null(request, "messages").is_array()) abort();
}

void check_map(const ToolWireMap& map) {
  for (const auto& [wire, identity] : map) {
    if (identity.name.empty()) abort();
    if (wire != tool_wire_name(identity.namespace_name, identity.name)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto body = pellorin::platform::parse_json(text, {.max_depth = 4096});
  if (!body) return 0;
  static const ReplayKey key =
      derive_replay_key("router", "sk-fuzz", {"compatible", "chat_completions", "u", "p", "m"});
  const Json before = *body;

  auto converted = responses_request_to_chat(*body, data[0] % 2 == 1 ? &key : nullptr);
  if (!pellorin::platform::json_equal(*body, before)) abort();
  if (!converted) {
    if (converted.error().empty()) abort();
    return 0;
  }
  check_request(converted->first);
  check_map(converted->second);
  return 0;
}
