// Any JSON value given to the Messages request conversion must give a chat request or a message,
// never crash, throw or trip a sanitizer, however deep it nests. The target also holds the
// conversion to its contract: a failure has a message, a converted request is an object with the
// model text and a message array, and a request handed over converts to the same result.
//
// Input layout: byte 0 picks the flags (bit 0: max_tokens required, bit 1: local thinking,
// bit 2: a replay key); the rest is JSON text, read with a nesting limit far above the server's
// so that deep values reach the code.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "anthropic/request_conversion.hpp"
#include "platform/json.hpp"

namespace {

using pellorin::platform::Json;
using pellorin::responses_protocol::ReplayKey;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto request = pellorin::platform::parse_json(text, {.max_depth = 4096});
  if (!request) return 0;
  static const std::optional<ReplayKey> key = pellorin::responses_protocol::derive_replay_key(
      "router", "sk-fuzz", {"compatible", "chat_completions", "u", "p", "m"});
  static const std::optional<ReplayKey> no_key;

  const bool require_max_tokens = (data[0] & 1) != 0;
  const bool local_thinking = (data[0] & 2) != 0;
  const std::optional<ReplayKey>& replay_key = (data[0] & 4) != 0 ? key : no_key;
  auto chat = pellorin::anthropic::messages_request_to_chat(*request, require_max_tokens,
                                                            local_thinking, replay_key);
  // A copy handed over, whose texts the conversion takes, converts to the same result.
  auto taken = pellorin::anthropic::messages_request_to_chat(Json(*request), require_max_tokens,
                                                             local_thinking, replay_key);
  if (chat.has_value() != taken.has_value()) abort();
  if (!chat) {
    if (chat.error().empty() || chat.error() != taken.error()) abort();
    return 0;
  }
  if (!pellorin::platform::json_equal(*chat, *taken)) abort();
  // Compared through the platform's helpers: nlohmann's inline operators would bring float
  // comparisons that GCC's trace-cmp instruments with hooks libFuzzer does not define.
  if (!chat->is_object()) abort();
  const Json* model = pellorin::platform::find_member(*chat, "model");
  if (model == nullptr || !pellorin::platform::json_equal(
                              *model, pellorin::platform::member_or_null(*request, "model")))
    abort();
  if (!pellorin::platform::member_or_null(*chat, "messages").is_array()) abort();
  return 0;
}
