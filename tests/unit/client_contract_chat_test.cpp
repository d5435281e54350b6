// The client contract's Chat Completions checks against the router's own conversions and stream
// components, and one broken step at a time through their seam.
#include <gtest/gtest.h>

#include <string>

#include "client_contract/chat_checks.hpp"

namespace pellorin::client_contract {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// One broken step and the failure text it must give.
struct Row {
  // Label shown in failure output for this row.
  const char* fault;
  // Replaces one step in a copy of the real operations.
  std::function<void(ChatOperations&)> inject;
  // Exact failure text the check must return for this break.
  std::string text;
};

// With every real step in place, both checks return no failure text.
TEST(ClientContractChat, BothChecksPassAgainstTheRealComponents) {
  EXPECT_EQ(run_sample_chat_request(), std::nullopt);
  EXPECT_EQ(check_chat_stream_completion(), std::nullopt);
}

// Each row starts from the real operations and swaps in one wrapper. Most wrappers call the real
// step and then alter its output. The row expects the sample request check to return the listed
// text.
TEST(ClientContractChat, SampleChatRequestFailsWithItsTextWhenAConversionIsBroken) {
  const Row rows[] = {
      {"body builder adds stream_options",
       [](ChatOperations& ops) {
         // Adding stream_options to the upstream body must be caught as a changed request.
         ops.build_upstream_body = [](wire_protocol::ProviderProtocol protocol, Json request) {
           auto body = real_chat_operations().build_upstream_body(protocol, std::move(request));
           (*body)["stream_options"] = {{"include_usage", true}};
           return body;
         };
       },
       "Chat request changed selected model, reasoning, instructions, tools or history"},
      {"reply conversion adds object",
       [](ChatOperations& ops) {
         ops.reply_to_chat_completion = [](wire_protocol::ProviderProtocol protocol,
                                           const Json& reply, std::string_view model) {
           // An extra "object" field on the converted reply must be caught as a changed response.
           auto converted = real_chat_operations().reply_to_chat_completion(protocol, reply, model);
           (*converted)["object"] = "chat.completion";
           return converted;
         };
       },
       "Chat response or usage changed"},
      {"body builder fails",
       [](ChatOperations& ops) {
         // A failing builder's own error text, "nope", must come back unchanged as the check's
         // result.
         ops.build_upstream_body = [](wire_protocol::ProviderProtocol,
                                      Json) -> std::expected<Json, std::string> {
           return std::unexpected("nope");
         };
       },
       "nope"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    ChatOperations operations = real_chat_operations();
    row.inject(operations);
    EXPECT_EQ(run_sample_chat_request_with(operations), row.text);
  }
}

// Same pattern for the stream check: one broken decode, finish or feed step per row, each with its
// own failure text.
TEST(ClientContractChat, StreamCompletionFailsWithItsTextWhenAStepIsBroken) {
  const Row rows[] = {
      {"decoder escapes non-ASCII",
       [](ChatOperations& ops) {
         ops.decode_stream_bytes = [](provider_protocols::ProviderStreamDecoder& decoder,
                                      std::string_view bytes) {
           auto fed = real_chat_operations().decode_stream_bytes(decoder, bytes);
           for (std::string& event : fed.events) {
             // Searches again from the start after each replacement. The escaped text holds no
             // match, so the loop ends.
             for (std::size_t at = event.find("日本語"); at != std::string::npos;
                  at = event.find("日本語")) {
               event.replace(at, std::string_view("日本語").size(), "\\u65e5\\u672c\\u8a9e");
             }
           }
           return fed;
         };
       },
       "Fragmented UTF-8 chat stream or usage changed"},
      {"finish accepts the interrupted sample",
       [](ChatOperations& ops) {
         // Turns a refused finish into an empty success, which the check must report as the
         // interrupted sample claiming completion.
         ops.finish_chat_sse = [](completion::ChatStreamTracker& tracker) -> completion::SseResult {
           auto events = real_chat_operations().finish_chat_sse(tracker);
           if (!events) return completion::SseEvents{};
           return events;
         };
       },
       "Interrupted chat stream reported completion"},
      {"tracker leaves the provider-error mark unset",
       [](ChatOperations& ops) {
         // Clearing error_seen after every feed must be caught, since the check relies on this
         // mark to classify the provider error.
         ops.feed_sse_bytes = [](completion::ChatStreamTracker& tracker, std::string_view bytes) {
           auto events = real_chat_operations().feed_sse_bytes(tracker, bytes);
           tracker.error_seen = false;
           return events;
         };
       },
       "Provider error lost its failure classification"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    ChatOperations operations = real_chat_operations();
    row.inject(operations);
    EXPECT_EQ(check_chat_stream_completion_with(operations), row.text);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::client_contract
