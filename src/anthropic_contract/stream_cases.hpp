// The Claude contract cases over the Messages event stream writer and local thinking. Each case
// drives fresh writers (and, for local thinking, the whole-reply and request conversions) with
// built-in samples and returns nothing when every expectation holds, or the text of the first one
// that does not.
//
// Each case's body takes the writer steps and conversions it calls as a StreamOperations, so a
// test can break one of them and see the case fail; the public check_* function passes the real
// ones.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "anthropic/stream_writer.hpp"
#include "anthropic_contract/outcomes.hpp"
#include "platform/json.hpp"

namespace pellorin::anthropic_contract {

struct StreamOperations {
  std::function<anthropic::FramesOrRefusal(anthropic::AnthropicStreamWriter& writer,
                                           std::string_view bytes)>
      feed_chat_stream_bytes;
  // The end of the upstream body.
  std::function<anthropic::FramesOrRefusal(anthropic::AnthropicStreamWriter& writer)>
      finish_messages_stream_at_eof;
  // A whole chat completion as a Messages reply; never a replay key.
  std::function<ConversionResult(const platform::Json& completion, std::string_view model,
                                 bool local_thinking)>
      chat_completion_to_message;
  // A Messages request as a chat request; never a replay key.
  std::function<ConversionResult(const platform::Json& request, bool require_max_tokens,
                                 bool local_thinking)>
      messages_request_to_chat;
};

// The router's own stream writer steps and conversions.
const StreamOperations& real_stream_operations();

// The cases' upstream samples, built as each case builds them.
// The main stream: a check mark, two parallel tool calls, the finish, then the usage alone.
std::string stream_finish_sample();
// One complete event with content and no finish reason; no "[DONE]".
inline constexpr std::string_view kUnfinishedStreamSample =
    R"(data: {"id":"contract-message","choices":[{"delta":{"content":"hi"}}]})"
    "\n\n";
// A finished tool call whose arguments are a lone "{", then "[DONE]".
std::string malformed_tool_sample();
// One complete event whose tool arguments stop after `{"path":`; no finish, no "[DONE]".
inline constexpr std::string_view kTruncatedToolSample =
    R"(data: {"id":"partial","choices":[{"delta":{"tool_calls":[{"index":0,"id":"t0",)"
    R"("function":{"name":"inspect","arguments":"{\"path\":"}}]}}]})"
    "\n\n";

// However the upstream bytes are cut, the Messages stream is the same bytes: one text block and
// two tool blocks, the usage that arrived after the finish, tool_use and a single message_stop;
// "stop" and "length" end as "end_turn" and "max_tokens".
CaseOutcome check_stream_finish_conversion();
CaseOutcome check_stream_finish_conversion_with(const StreamOperations& operations);

// A stream without a finish reason is refused at its end, for that reason; a finished stream
// whose tool arguments are not JSON is refused for its arguments; neither emits message_stop.
CaseOutcome check_incomplete_stream_rejection();
CaseOutcome check_incomplete_stream_rejection_with(const StreamOperations& operations);

// A tool call whose arguments stop midway, with no finish, never completes the message, however
// it is cut.
CaseOutcome check_interrupted_tool_stream();
CaseOutcome check_interrupted_tool_stream_with(const StreamOperations& operations);

// Unsigned local thinking survives the whole reply, history replay and token counting, is refused
// at the cloud boundary and with a foreign signature, and streams in pieces as one thinking delta
// closed once after its empty signature.
CaseOutcome check_local_reasoning_history();
CaseOutcome check_local_reasoning_history_with(const StreamOperations& operations);

}  // namespace pellorin::anthropic_contract
