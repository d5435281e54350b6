/*
 * Builds the two tables of real operations that the Claude contract cases run against: one for
 * request and error conversion, one for streaming. Each table is a function-local static, built on
 * the first call and returned by reference, so every case shares one instance. Lambdas fit the
 * anthropic functions to the narrower signatures the cases call and fix the replay key to none. As
 * a result, the cases only ever see unsealed thinking.
 */
#include "anthropic/error_body.hpp"
#include "anthropic/request_conversion.hpp"
#include "anthropic/stream_finish.hpp"
#include "anthropic/system_merge.hpp"
#include "anthropic/whole_reply.hpp"
#include "anthropic_contract/cases.hpp"
#include "anthropic_contract/stream_cases.hpp"
#include "config/image_history.hpp"
#include "config/limit_checks.hpp"

namespace pellorin::anthropic_contract {

// The public check_* functions pass this table. A test can build its own table with one member
// broken.
const AdapterOperations& real_adapter_operations() {
  static const AdapterOperations kReal{
      .messages_request_to_chat =
          [](const platform::Json& request, bool require_max_tokens) {
            // AdapterOperations has no parameter for local thinking or a replay key, so this
            // lambda pins them to false and nullopt.
            return anthropic::messages_request_to_chat(request, require_max_tokens,
                                                       /*local_thinking=*/false, std::nullopt);
          },
      .merge_system_messages = anthropic::merge_system_messages,
      .build_error_body = anthropic::build_error_body,
      .map_reasoning_effort = config::map_reasoning_effort,
      .check_model_limits = config::check_model_limits,
      .replace_tool_images_for_text_model = config::replace_tool_images_for_text_model,
  };
  // The language initializes the static once, on the first call, even with concurrent callers. The
  // returned reference stays valid for the rest of the program.
  return kReal;
}

// This table is for the stream and whole-reply cases.
const StreamOperations& real_stream_operations() {
  static const StreamOperations kReal{
      .feed_chat_stream_bytes =
          [](anthropic::AnthropicStreamWriter& writer, std::string_view bytes) {
            return anthropic::feed_chat_stream_bytes(writer, bytes);
          },
      .finish_messages_stream_at_eof = anthropic::finish_messages_stream_at_eof,
      .chat_completion_to_message =
          [](const platform::Json& completion, std::string_view model, bool local_thinking) {
            // With no replay key, any thinking block in the reply carries no sealed provider
            // content.
            return anthropic::chat_completion_to_message(completion, model, local_thinking,
                                                         std::nullopt);
          },
      .messages_request_to_chat =
          [](const platform::Json& request, bool require_max_tokens, bool local_thinking) {
            // Unlike the adapter table's form, this one leaves local_thinking to the caller, so
            // one case can convert the same request both locally and for the cloud.
            return anthropic::messages_request_to_chat(request, require_max_tokens, local_thinking,
                                                       std::nullopt);
          },
  };
  return kReal;
}

}  // namespace pellorin::anthropic_contract
