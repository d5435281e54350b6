// The stream cases: the finish conversion under every cut of the upstream bytes, and the streams
// that must never end as a finished message.
#include "anthropic_contract/stream_cases.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "anthropic/utf8_text.hpp"
#include "anthropic_contract/case_samples.hpp"
#include "anthropic_contract/stream_steps.hpp"
#include "platform/text.hpp"

namespace pellorin::anthropic_contract {
namespace {

using anthropic::AnthropicStreamWriter;
using platform::Json;

// The id carried by every chunk in these samples.
constexpr std::string_view kMessageId = "contract-message";
// Searched for and counted in the output. A finished stream must hold it exactly once, and an
// unfinished one must hold none.
constexpr std::string_view kMessageStop = "event: message_stop";

// Every conversion starts from a fresh writer: no state may carry over between cuts or samples.
AnthropicStreamWriter contract_writer() {
  // Local thinking is off and the third argument is empty for every contract writer.
  return AnthropicStreamWriter("contract-only", /*local_thinking=*/false, std::nullopt);
}

// Builds a chat stream chunk with the shared id and the given choices.
Json chunk(Json choices) { return {{"id", kMessageId}, {"choices", std::move(choices)}}; }

Json tool_call_delta(Json tool_calls) { return {{"tool_calls", std::move(tool_calls)}}; }

// A one-element choices array at index 0.
Json first_choice(Json delta, Json finish_reason) {
  return Json::array(
      {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}});
}

// A finish table row: "ok" and the finish reason, in a choice without "index".
std::string finish_row_sample(std::string_view finish_reason) {
  // The choice deliberately lacks "index", so the finish mapping must not depend on it.
  return sse_events_with_done(Json::array_t{
      chunk(Json::array({{{"delta", {{"content", "ok"}}}, {"finish_reason", finish_reason}}}))});
}

// The output as text with any invalid sequence replaced, for searching.
std::string lossy_output(const anthropic::Frames& frames) {
  // Used where the output may be cut mid-sequence, so searching does not fail on invalid UTF-8.
  return platform::utf8_lossy(joined(frames));
}

}  // namespace

// The sample has a check-mark text delta, then two parallel tool calls whose first arguments
// arrive split as {"x": and 1}, then finish "tool_calls". A final usage-only chunk with no choices
// reports 12 prompt and 7 completion tokens, which the check expects as input_tokens 12 and
// output_tokens 7.
std::string stream_finish_sample() {
  const Json calls = Json::array(
      {{{"index", 0}, {"id", "t0"}, {"function", {{"name", "first"}, {"arguments", "{\"x\":"}}}},
       {{"index", 1}, {"id", "t1"}, {"function", {{"name", "second"}, {"arguments", "{}"}}}}});
  const Json rest_of_first = Json::array({{{"index", 0}, {"function", {{"arguments", "1}"}}}}});
  return sse_events_with_done(Json::array_t{
      chunk(first_choice({{"content", "\u2713"}}, nullptr)),
      chunk(first_choice(tool_call_delta(calls), nullptr)),
      chunk(first_choice(tool_call_delta(rest_of_first), "tool_calls")),
      {{"id", kMessageId},
       {"choices", Json::array()},
       {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}}}},
  });
}

// Arguments "{" never close before finish "tool_calls"; the refusal must mention "tool arguments".
std::string malformed_tool_sample() {
  const Json call = {
      {"index", 0}, {"id", "t"}, {"function", {{"name", "inspect"}, {"arguments", "{"}}}};
  return sse_events_with_done(Json::array_t{chunk(Json::array(
      {{{"delta", tool_call_delta(Json::array({call}))}, {"finish_reason", "tool_calls"}}}))});
}

// Feeds the whole body once as the reference. Then every piece width from 1 to size minus 1 runs
// on a fresh writer, and its output must match the reference byte for byte. Width 1, for example,
// splits the three-byte UTF-8 check mark across three feeds.
CaseOutcome check_stream_finish_conversion_with(const StreamOperations& operations) {
  const std::string body = stream_finish_sample();

  // The "[DONE]" line finishes the reference writer, so it takes no end-of-input step.
  AnthropicStreamWriter reference_writer = contract_writer();
  auto reference_frames = operations.feed_chat_stream_bytes(reference_writer, body);
  if (!reference_frames) return std::move(reference_frames.error());
  const std::string reference = joined(*reference_frames);

  // A width equal to the body size would be one piece, which is the reference itself, so the loop
  // stops below it.
  for (std::size_t width = 1; width < body.size(); ++width) {
    AnthropicStreamWriter writer = contract_writer();
    auto frames = feed_in_pieces(operations, writer, body, width);
    if (!frames) return std::move(frames.error());
    // The end-of-input frames are appended. Because the reference took no such step, the output
    // only matches if closing an already finished stream adds nothing.
    auto closing = operations.finish_messages_stream_at_eof(writer);
    if (!closing) return std::move(closing.error());
    append_frames(*frames, std::move(*closing));
    if (joined(*frames) != reference) {
      return "Claude SSE conversion changed under byte fragmentation width " +
             std::to_string(width);
    }
  }

  // The reference must be valid UTF-8 before its text is searched.
  auto text = anthropic::string_from_utf8(reference);
  if (!text) return "Claude SSE is not UTF-8: " + text.error().message();
  // Three block starts: one for the text and one for each of the two tool calls.
  if (auto outcome = require(count_occurrences(*text, "event: content_block_start") == 3,
                             "Claude SSE must contain one text block and two tool blocks")) {
    return outcome;
  }
  if (auto outcome = require(
          contains(*text, R"("input_tokens":12)") && contains(*text, R"("output_tokens":7)"),
          "Claude SSE finish lost token usage")) {
    return outcome;
  }
  if (auto outcome =
          require(contains(*text, R"("stop_reason":"tool_use")") &&
                      count_occurrences(*text, kMessageStop) == 1,
                  "Claude SSE tool_calls finish must emit tool_use and exactly one message_stop")) {
    return outcome;
  }

  struct FinishRow {
    std::string_view finish_reason;
    std::string_view stop_reason;
  };
  // stop must map to end_turn and length to max_tokens, each with exactly one message_stop.
  for (const FinishRow& row :
       std::array{FinishRow{"stop", "end_turn"}, FinishRow{"length", "max_tokens"}}) {
    AnthropicStreamWriter writer = contract_writer();
    auto frames = operations.feed_chat_stream_bytes(writer, finish_row_sample(row.finish_reason));
    if (!frames) return std::move(frames.error());
    auto output = anthropic::string_from_utf8(joined(*frames));
    if (!output) return output.error().message();
    // to_compact quotes the reason as JSON, giving for example "stop_reason":"end_turn".
    const std::string expected = "\"stop_reason\":" + platform::to_compact(Json(row.stop_reason));
    if (!contains(*output, expected) || count_occurrences(*output, kMessageStop) != 1) {
      return "Provider finish_reason " + std::string(row.finish_reason) + " did not map to " +
             std::string(row.stop_reason);
    }
  }
  return std::nullopt;
}

// The unfinished sample must feed without a message_stop, and its end of input must be refused
// with text naming finish_reason. The malformed sample must be refused during the feed itself.
CaseOutcome check_incomplete_stream_rejection_with(const StreamOperations& operations) {
  AnthropicStreamWriter unfinished = contract_writer();
  auto frames = operations.feed_chat_stream_bytes(unfinished, kUnfinishedStreamSample);
  if (!frames) return std::move(frames.error());
  if (contains(lossy_output(*frames), kMessageStop)) {
    return "Unfinished provider stream prematurely emitted message_stop";
  }
  auto end = operations.finish_messages_stream_at_eof(unfinished);
  // A successful end here means a stream with no finish_reason was accepted as complete.
  if (end) return "Provider stream without finish_reason was accepted";
  if (!contains(end.error(), "finish_reason")) {
    return "Wrong incomplete-stream error: " + end.error();
  }

  // "[DONE]" closes this message inside the feed, so no end-of-input step follows.
  AnthropicStreamWriter malformed = contract_writer();
  auto converted = operations.feed_chat_stream_bytes(malformed, malformed_tool_sample());
  // For the malformed sample, success of the feed itself is the failure.
  if (converted) return "Malformed tool JSON was accepted as a completed Claude message";
  if (!contains(converted.error(), "tool arguments")) {
    return "Wrong malformed-tool error: " + converted.error();
  }
  return std::nullopt;
}

// Each width runs on a fresh writer. Neither the fed frames nor the end-of-input step may signal a
// completed message.
CaseOutcome check_interrupted_tool_stream_with(const StreamOperations& operations) {
  constexpr std::string_view kCompleted = "Interrupted tool stream signaled a completed message";
  // Widths 1, 3, 11 and 140 cut the truncated sample at different points within its tool
  // arguments.
  for (std::size_t width : {1, 3, 11, 140}) {
    AnthropicStreamWriter writer = contract_writer();
    auto frames = feed_in_pieces(operations, writer, kTruncatedToolSample, width);
    if (!frames) return std::move(frames.error());
    if (contains(lossy_output(*frames), kMessageStop)) return std::string(kCompleted);
    // Any refusal will do: what matters is that the end is not accepted.
    if (operations.finish_messages_stream_at_eof(writer)) return std::string(kCompleted);
  }
  return std::nullopt;
}

// This wrapper and the next two bind the cases to the real stream operations for the run table.
CaseOutcome check_stream_finish_conversion() {
  return check_stream_finish_conversion_with(real_stream_operations());
}

CaseOutcome check_incomplete_stream_rejection() {
  return check_incomplete_stream_rejection_with(real_stream_operations());
}

CaseOutcome check_interrupted_tool_stream() {
  return check_interrupted_tool_stream_with(real_stream_operations());
}

}  // namespace pellorin::anthropic_contract
