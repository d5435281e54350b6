// Any JSON value given to the Messages whole-reply conversion or the Anthropic error form must
// give a value or a refusal text, never crash, throw or trip a sanitizer. The target also holds
// them to their contract:
//   - a converted message is {"type": "message", "role": "assistant"} with a content array,
//     and a thinking block's signature, when not empty, opens under the key it was sealed with;
//   - an error body is {"type": "error"} whose "error" carries a type and a text message, and
//     the stream's error event made of that message is one frame with one data line.
//
// Input layout: byte 0 picks the operation (bit 0), local thinking (bit 1), a replay key
// (bit 2) and, for the error form, an HTTP status from a short list (bits 3 to 7). The rest is
// JSON text, read with a nesting limit far above the server's so that deep values reach the code.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "anthropic/error_body.hpp"
#include "anthropic/whole_reply.hpp"
#include "json_input.hpp"
#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"

namespace {

using pellorin::platform::find_member;
using pellorin::platform::is_string_equal_to;
using pellorin::platform::Json;
using pellorin::platform::member_or_null;
using pellorin::responses_protocol::ReplayKey;

constexpr std::array<std::uint16_t, 8> kStatuses = {400, 401, 413, 422, 429, 500, 529, 0};

void check_message(const std::expected<Json, std::string>& message, const ReplayKey& key) {
  if (!message) {
    if (message.error().empty()) abort();
    return;
  }
  if (!is_string_equal_to(find_member(*message, "type"), "message") ||
      !is_string_equal_to(find_member(*message, "role"), "assistant")) {
    abort();
  }
  const Json& content = member_or_null(*message, "content");
  if (!content.is_array()) abort();
  for (const Json& block : content) {
    if (!pellorin::platform::is_object_with_type(block, "thinking")) continue;
    const Json& signature = member_or_null(block, "signature");
    if (!signature.is_string()) abort();
    const auto& text = signature.get_ref<const std::string&>();
    if (!text.empty() && !pellorin::responses_protocol::open_replay_envelope(key, text)) abort();
  }
}

void check_error_body(const Json& body) {
  if (!is_string_equal_to(find_member(body, "type"), "error")) abort();
  const Json& error = member_or_null(body, "error");
  if (!member_or_null(error, "type").is_string()) abort();
  const auto message = pellorin::platform::string_member(error, "message");
  if (!message) abort();
  const std::string frame = pellorin::anthropic::stream_error_event(*message);
  const std::string_view view = frame;
  if (!view.starts_with("event: error\ndata: ") || !view.ends_with("\n\n")) abort();
  const std::string_view data = view.substr(19, view.size() - 21);
  if (data.find('\n') != std::string_view::npos || !pellorin::platform::parse_json(data)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = pellorin::fuzz::json_after_selector(data, size);
  if (!value) return 0;
  const ReplayKey& key = pellorin::fuzz::fuzz_replay_key();

  if ((data[0] & 1) == 0) {
    const bool local_thinking = (data[0] & 2) != 0;
    const std::optional<ReplayKey> replay_key =
        (data[0] & 4) != 0 ? std::optional<ReplayKey>(key) : std::nullopt;
    check_message(
        pellorin::anthropic::chat_completion_to_message(*value, "m", local_thinking, replay_key),
        key);
  } else {
    const std::uint16_t status = kStatuses[(data[0] >> 3) % kStatuses.size()];
    check_error_body(pellorin::anthropic::build_error_body(status, *value));
  }
  return 0;
}
