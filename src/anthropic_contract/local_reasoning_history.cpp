/*
 * Runs the local reasoning history contract case and supplies the samples and event predicates its
 * header declares. The case turns one local reply (reasoning plus a Read call) into a Messages
 * reply and replays that reply as history, locally and for the cloud. It then compares the
 * counting and generation conversions and checks that a foreign signature is refused. Next it
 * feeds the same reply, as a stream, through an AnthropicStreamWriter in 3-byte pieces. Each frame
 * is parsed back to an event, and the position predicates check that the empty signature delta
 * comes before the one close of block 0.
 */
#include "anthropic_contract/local_reasoning_history.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "anthropic/utf8_text.hpp"
#include "anthropic_contract/case_samples.hpp"
#include "anthropic_contract/stream_cases.hpp"
#include "anthropic_contract/stream_steps.hpp"

namespace pellorin::anthropic_contract {

using platform::Json;

namespace {

// The same name serves as the request model and the stream writer's model.
constexpr std::string_view kLocalModel = "selected-local";
// Named values for the local_thinking flag, so each call says which side of the boundary it runs.
constexpr bool kLocalThinking = true;
constexpr bool kCloud = false;

using platform::element_or_null;
using platform::find_member;
using platform::is_object_with_type;
using platform::is_string_equal_to;
using platform::json_equal;
using platform::member_or_null;

// The Read call's arguments, compact: {"file_path":"release.json"}.
std::string read_arguments() { return platform::to_compact(Json{{"file_path", "release.json"}}); }

// A one-choice chunk with index 0. A nullptr finish_reason becomes JSON null, as in a chunk
// mid-stream.
Json stream_chunk(Json delta, Json finish_reason) {
  return {{"id", "local-1"},
          {"choices", Json::array({{{"index", 0},
                                    {"delta", std::move(delta)},
                                    {"finish_reason", std::move(finish_reason)}}})}};
}

// The user's request, the assistant turn holding `assistant_content`, and the tool's result.
Json replay_request(Json assistant_content) {
  // The tool_result's id "read1" matches the call id in local_reasoning_completion, so the replay
  // can be checked for keeping the call and its result paired.
  return {
      {"model", kLocalModel},
      {"max_tokens", 128},
      {"messages",
       Json::array({text_message("user", "Check the release"),
                    text_message("assistant", std::move(assistant_content)),
                    block_message(
                        "user", {{"type", "tool_result"},
                                 {"tool_use_id", "read1"},
                                 {"content", platform::to_compact(Json{{"approved", false}})}})})}};
}

// The first block is thinking with the empty signature.
bool starts_with_unsigned_thinking(const Json& content) {
  // Content that is not an array, or is empty, gives false rather than an error.
  if (!content.is_array() || content.empty()) return false;
  const Json& first = content.front();
  return is_object_with_type(first, "thinking") &&
         is_string_equal_to(find_member(first, "signature"), "");
}

// A frame's event: the JSON of its first "data: " line.
std::expected<Json, std::string> frame_event(const std::string& frame) {
  // The frame is decoded as UTF-8 first. Invalid bytes refuse the frame with the decoder's
  // message.
  auto text = anthropic::string_from_utf8(frame);
  if (!text) return std::unexpected(text.error().message());
  std::string_view rest = *text;
  while (!rest.empty()) {
    // Lines are split on LF. Example: "event: x\r\ndata: {}\r\n\r\n" gives "event: x", then "data:
    // {}", and then the blank line is skipped.
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A CR is stripped only from a line that LF ended, so a CR at the very end of an unterminated
    // last line stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Event-name lines and blank lines are skipped. Only the first data line is parsed, and any
    // later data line is ignored.
    if (!line.starts_with("data: ")) continue;
    // Offset 6 is the length of "data: ".
    auto event = platform::parse_json(line.substr(6));
    if (!event) return std::unexpected(event.error().text());
    return std::move(*event);
  }
  // A frame with no data line is refused, so it cannot pass silently.
  return std::unexpected(std::string("Missing SSE data"));
}

bool is_first_block_stop(const Json& event) {
  if (!is_object_with_type(event, "content_block_stop")) return false;
  const Json* index = find_member(event, "index");
  // The integer check makes 0.0 fail, matching what the header requires of block indexes.
  return index != nullptr && index->is_number_integer() && index->get<std::int64_t>() == 0;
}

// The event's "delta" when it is an object.
const Json* delta_of(const Json& event) {
  const Json* delta = platform::find_member(event, "delta");
  return delta != nullptr && delta->is_object() ? delta : nullptr;
}

template <class Predicate>
std::optional<std::size_t> position_of(const Json::array_t& events, Predicate predicate) {
  // The index of the first event that matches. An empty list or no match gives nullopt.
  const auto found = std::ranges::find_if(events, predicate);
  if (found == events.end()) return std::nullopt;
  return static_cast<std::size_t>(found - events.begin());
}

}  // namespace

bool no_thinking_blocks(const Json::array_t& blocks) {
  return std::ranges::none_of(
      blocks, [](const Json& block) { return is_object_with_type(block, "thinking"); });
}

bool find_thinking_delta(const Json::array_t& events) {
  return std::ranges::any_of(events, [](const Json& event) {
    const Json* delta = delta_of(event);
    return delta != nullptr && is_object_with_type(*delta, "thinking_delta") &&
           is_string_equal_to(platform::find_member(*delta, "thinking"), kStreamedThinking);
  });
}

bool any_tool_use_stop(const Json::array_t& events) {
  return std::ranges::any_of(events, [](const Json& event) {
    const Json* delta = delta_of(event);
    return delta != nullptr &&
           is_string_equal_to(platform::find_member(*delta, "stop_reason"), "tool_use");
  });
}

// The signature must be empty: a local reply's thinking carries no signature.
std::optional<std::size_t> find_signature_delta(const Json::array_t& events) {
  return position_of(events, [](const Json& event) {
    const Json* delta = delta_of(event);
    return delta != nullptr && is_object_with_type(*delta, "signature_delta") &&
           is_string_equal_to(platform::find_member(*delta, "signature"), "");
  });
}

std::optional<std::size_t> find_first_block_stop(const Json::array_t& events) {
  return position_of(events, is_first_block_stop);
}

std::size_t count_first_block_stops(const Json::array_t& events) {
  return static_cast<std::size_t>(std::ranges::count_if(events, is_first_block_stop));
}

// Framed with LF, unlike sse_events_with_done in outcomes.cpp, which frames with CR LF.
std::string sse_body_from_events(const Json::array_t& events) {
  std::string body;
  for (const Json& event : events) {
    body += "data: ";
    body += platform::to_compact(event);
    body += "\n\n";
  }
  return body;
}

std::string append_sse_done(std::string body) {
  body += "data: [DONE]\n\n";
  return body;
}

// Its reasoning text differs from kStreamedThinking, so the whole-reply check and the stream check
// each look for their own text. Content is empty and the only payload is the Read call with id
// "read1".
Json local_reasoning_completion() {
  const Json call = {{"id", "read1"},
                     {"type", "function"},
                     {"function", {{"name", "Read"}, {"arguments", read_arguments()}}}};
  const Json message = {{"reasoning_content", "Keep the release evidence — 第二行."},
                        {"content", ""},
                        {"tool_calls", Json::array({call})}};
  return {{"id", "local-1"},
          {"choices",
           Json::array({{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}})},
          {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 30}}}};
}

// Three chunks: the reasoning, the tool call, then an empty delta with finish_reason "tool_calls".
// "[DONE]" follows them.
std::string local_reasoning_stream() {
  const Json call = {{"index", 0},
                     {"id", "read1"},
                     {"function", {{"name", "Read"}, {"arguments", read_arguments()}}}};
  return append_sse_done(sse_body_from_events(Json::array_t{
      stream_chunk({{"reasoning_content", kStreamedThinking}}, nullptr),
      stream_chunk({{"tool_calls", Json::array({call})}}, nullptr),
      stream_chunk(Json::object(), "tool_calls"),
  }));
}

CaseOutcome check_local_reasoning_history_with(const StreamOperations& operations) {
  const Json completion = local_reasoning_completion();

  // The whole local reply.
  auto reply = operations.chat_completion_to_message(completion, kLocalModel, kLocalThinking);
  // An error from a conversion this case expects to succeed is returned as it came.
  if (!reply) return std::move(reply.error());
  if (!starts_with_unsigned_thinking(member_or_null(*reply, "content"))) {
    return "Local thinking or native empty-signature contract was lost";
  }

  // Its replay as history, local.
  Json request = replay_request(member_or_null(*reply, "content"));
  // The reply's content blocks are replayed unchanged, in the generation form and locally.
  auto generation = operations.messages_request_to_chat(request, kGeneration, kLocalThinking);
  if (!generation) return std::move(generation.error());
  // The checks below read index 1 as the replayed assistant turn and index 2 as the tool message
  // that answers it.
  const Json& messages = member_or_null(*generation, "messages");
  const Json& sent_reasoning = member_or_null(
      member_or_null(element_or_null(member_or_null(completion, "choices"), 0), "message"),
      "reasoning_content");
  // The reasoning must equal the completion's original text exactly, including its em dash and CJK
  // bytes.
  if (!json_equal(member_or_null(element_or_null(messages, 1), "reasoning_content"),
                  sent_reasoning)) {
    return "Local reasoning was lost on replay";
  }
  const Json& first_call =
      element_or_null(member_or_null(element_or_null(messages, 1), "tool_calls"), 0);
  if (auto outcome =
          require(is_string_equal_to(find_member(first_call, "id"), "read1") &&
                      is_string_equal_to(find_member(element_or_null(messages, 2), "tool_call_id"),
                                         "read1"),
                  "Reasoning replay changed tool identity")) {
    return outcome;
  }

  // The cloud side keeps refusing and hiding unsigned reasoning.
  if (operations.messages_request_to_chat(request, kGeneration, kCloud)) {
    return "Cloud boundary accepted unsigned local thinking";
  }
  // The same completion, converted for the cloud, must show no thinking block at all.
  auto cloud_reply = operations.chat_completion_to_message(completion, "cloud", kCloud);
  if (!cloud_reply) return std::move(cloud_reply.error());
  const Json& cloud_content = member_or_null(*cloud_reply, "content");
  if (!cloud_content.is_array() ||
      !no_thinking_blocks(cloud_content.get_ref<const Json::array_t&>())) {
    return "Cloud adapter exposed unsigned private reasoning";
  }

  // Token counting.
  request.erase("max_tokens");
  auto counting = operations.messages_request_to_chat(request, kCounting, kLocalThinking);
  if (!counting) return std::move(counting.error());
  Json generation_without_budget = *generation;
  if (generation_without_budget.is_object()) generation_without_budget.erase("max_tokens");
  if (auto outcome = require(json_equal(*counting, generation_without_budget),
                             "Local thinking differs between count and generation")) {
    return outcome;
  }

  // A signature the router did not make. The thinking block is there: the reply started with it.
  request["messages"][1]["content"][0]["signature"] = "cloud-signature";
  // The counting form is used, so the foreign signature must be refused even where no output
  // budget is needed.
  if (operations.messages_request_to_chat(request, kCounting, kLocalThinking)) {
    return "Local boundary accepted foreign signed thinking";
  }

  // The stream, cut every 3 bytes: inside each multi-byte character of the thinking text and
  // inside the blank line that ends the last chunk.
  anthropic::AnthropicStreamWriter writer(std::string(kLocalModel), kLocalThinking, std::nullopt);
  // Every 3 bytes, each piece is fed to the writer and the frames it emits are collected.
  auto frames = feed_in_pieces(operations, writer, local_reasoning_stream(), 3);
  if (!frames) return std::move(frames.error());
  // Frames the writer still holds at end of input are appended, so the checks see the whole
  // stream.
  auto closing = operations.finish_messages_stream_at_eof(writer);
  if (!closing) return std::move(closing.error());
  append_frames(*frames, std::move(*closing));

  // Any frame that cannot be parsed fails the case with the parser's text.
  Json::array_t events;
  for (const std::string& frame : *frames) {
    auto event = frame_event(frame);
    if (!event) return std::move(event.error());
    events.push_back(std::move(*event));
  }
  if (!find_thinking_delta(events)) return "Fragmented streamed thinking was lost";
  const std::optional<std::size_t> signature = find_signature_delta(events);
  if (!signature) return "Missing native local signature event";
  const std::optional<std::size_t> close = find_first_block_stop(events);
  if (!close) return "Local thinking never closed";
  // The empty signature must arrive while block 0 is still open.
  if (*signature >= *close) return "Local signature followed block closure";
  // A second close of block 0 fails even when the order above held.
  if (count_first_block_stops(events) != 1) return "Local thinking closed more than once";
  return require(any_tool_use_stop(events), "Local thinking broke the tool finish event");
}

CaseOutcome check_local_reasoning_history() {
  return check_local_reasoning_history_with(real_stream_operations());
}

}  // namespace pellorin::anthropic_contract
