// The JSON body sent to an upstream, by the wire protocol of its connection profile, and the
// conversion of the chat message list that the Anthropic and Gemini bodies share.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "platform/json.hpp"
#include "provider_protocols/protocol_names.hpp"

namespace pellorin::provider_protocols {

struct ToolCallEntry {
  std::string name;
  // Whether the Gemini function call named by the id carries that id itself; replayed Gemini
  // history may hold calls without one, and their responses must then omit it too.
  bool call_had_id = true;
};

// Tool-call id to the call it names; a later call with the same id replaces the earlier one.
using ToolCallIndex = std::map<std::string, ToolCallEntry, std::less<>>;

struct NativeMessages {
  platform::Json messages = platform::Json::array();      // provider messages, in order
  platform::Json system_parts = platform::Json::array();  // text parts of system/developer turns
  ToolCallIndex tool_calls;
};

// The body for `protocol`: the request itself for chat completions, the Responses conversion for
// responses, and the checked and converted native body for anthropic and gemini. Takes the
// request by value: a caller done with it moves it in, and the chat body is then never copied.
std::expected<platform::Json, std::string> build_upstream_body(ProviderProtocol protocol,
                                                               platform::Json request);

// The message list in the shapes of `protocol` (kAnthropic or kGemini).
std::expected<NativeMessages, std::string> convert_native_messages(const platform::Json& request,
                                                                   ProviderProtocol protocol);

}  // namespace pellorin::provider_protocols
