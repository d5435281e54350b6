// Any JSON value given to the Responses content and reply conversions must give a value or a
// message, never crash, throw or trip a sanitizer, however deep it nests. The target also holds
// the conversions to their contract:
//   - a failure always has a message;
//   - chat content is a string or an array; a chat message carries the role it was given;
//   - a converted reply is either {"error": ...} or a response whose status is "completed" or
//     "incomplete", and its reasoning item's envelope, when there is one, opens under the key.
//
// Input layout: byte 0 picks the conversion (and, for message items, the role); the rest is JSON
// text, read with a nesting limit far above the server's so that deep values reach the code.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/, when there are any).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_input.hpp"
#include "platform/json.hpp"
#include "responses_protocol/content_parts.hpp"
#include "responses_protocol/response_object.hpp"

namespace {

using pellorin::platform::Json;
using namespace pellorin::responses_protocol;

constexpr std::array<std::string_view, 4> kRoles = {"assistant", "developer", "system", "user"};

void check_chat_content(const std::expected<Json, std::string>& content) {
  if (!content) {
    if (content.error().empty()) abort();
    return;
  }
  if (!content->is_string() && !content->is_array()) abort();
}

void check_response(const std::expected<Json, std::string>& converted, const ReplayKey& key) {
  if (!converted) {
    if (converted.error().empty()) abort();
    return;
  }
  if (pellorin::platform::find_member(*converted, "error") != nullptr && converted->size() == 1) {
    return;
  }
  // Compared through the platform's helpers: nlohmann's inline operators would bring float
  // comparisons that GCC's trace-cmp instruments with hooks libFuzzer does not define.
  const Json* status = pellorin::platform::find_member(*converted, "status");
  if (!pellorin::platform::is_string_equal_to(status, "completed") &&
      !pellorin::platform::is_string_equal_to(status, "incomplete")) {
    abort();
  }
  const Json& output = pellorin::platform::member_or_null(*converted, "output");
  if (!output.is_array()) abort();
  for (const Json& item : output) {
    const Json& envelope = pellorin::platform::member_or_null(item, "encrypted_content");
    if (envelope.is_null()) continue;
    if (!envelope.is_string() || !open_replay_envelope(key, envelope.get<std::string>())) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = pellorin::fuzz::json_after_selector(data, size);
  if (!value) return 0;
  const ReplayKey& key = pellorin::fuzz::fuzz_replay_key();

  switch (data[0] % 4) {
    case 0:
      check_chat_content(content_parts_to_chat(*value));
      break;
    case 1: {
      const std::string_view role = kRoles[(data[0] / 4) % kRoles.size()];
      auto message = message_item_to_chat(*value, role);
      if (!message) {
        if (message.error().empty()) abort();
      } else if (!pellorin::platform::is_string_equal_to(
                     pellorin::platform::find_member(*message, "role"), role)) {
        abort();
      } else {
        check_chat_content(pellorin::platform::member_or_null(*message, "content"));
      }
      break;
    }
    case 2:
      check_chat_content(function_output_to_chat(*value));
      break;
    default:
      check_response(
          chat_completion_to_response(
              *value, "m", (data[0] / 4) % 2 == 0 ? std::optional<ReplayKey>(key) : std::nullopt),
          key);
  }
  return 0;
}
