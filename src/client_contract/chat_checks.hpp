// The client contract's Chat Completions checks: a sample request and reply pass through the
// chat-completions conversions unchanged, and the stream decoder and tracker keep a fragmented
// stream byte for byte, refuse an interrupted one and mark a provider error.
//
// Each check's body takes the conversions and stream steps it calls as a ChatOperations, so a test
// can break one of them and see the check fail; the check without arguments passes the real ones.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "chat_dialect.hpp"
#include "client_contract/entries.hpp"
#include "completion.hpp"
#include "platform/json.hpp"
#include "provider_protocols/stream_decoder.hpp"
#include "wire_protocol.hpp"

namespace pellorin::client_contract {

struct ChatOperations {
  std::function<std::expected<platform::Json, std::string>(wire_protocol::ProviderProtocol,
                                                           platform::Json request)>
      build_upstream_body;
  std::function<std::expected<platform::Json, std::string>(
      wire_protocol::ProviderProtocol, const platform::Json& reply, std::string_view model)>
      reply_to_chat_completion;
  std::function<provider_protocols::ProviderStreamDecoder(
      wire_protocol::ProviderProtocol, std::string model, chat_dialect::ChatDialect)>
      new_stream_decoder;
  std::function<provider_protocols::StreamFeed(provider_protocols::ProviderStreamDecoder&,
                                               std::string_view bytes)>
      decode_stream_bytes;
  std::function<completion::ChatStreamTracker()> new_chat_stream_tracker;
  std::function<completion::SseResult(completion::ChatStreamTracker&, std::string_view bytes)>
      feed_sse_bytes;
  std::function<completion::SseDrain(completion::ChatStreamTracker&, bool at_end, bool chat_mode)>
      drain_sse_events;
  std::function<completion::SseResult(completion::ChatStreamTracker&)> finish_chat_sse;
};

const ChatOperations& real_chat_operations();

// chat_history_and_settings: the sample request reaches a chat-completions upstream as sent and
// the sample reply, usage included, comes back as received.
CheckOutcome run_sample_chat_request();
CheckOutcome run_sample_chat_request_with(const ChatOperations& operations);

// chat_stream_completion: the completed sample survives 1-byte, 7-byte and whole delivery with its
// usage; the interrupted sample cannot finish; the error event is marked as a provider error.
CheckOutcome check_chat_stream_completion();
CheckOutcome check_chat_stream_completion_with(const ChatOperations& operations);

}  // namespace pellorin::client_contract
