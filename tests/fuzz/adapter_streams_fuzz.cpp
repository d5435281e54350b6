// Both adapter event streams pulling a router reply body cut into reads anywhere, with "not ready"
// pulls between the reads and a clean end or a broken body at the end. Beyond never crashing,
// hanging or tripping a sanitizer, the target holds the streams to what their clients rely on:
//   - every frame is "event: T\ndata: <JSON object whose type is T>\n\n";
//   - every stream ends with one last event, the reply's closing event (message_stop,
//     response.completed or response.incomplete) or an error event, and nothing follows it: no
//     second error, no ping, whatever the body still holds or however it ends. So there is at
//     most one error event, the Responses writer's own for an upstream error chunk included;
//   - where the body was cut plays no part, up to what follows the closing event: a stream that
//     converts gives the same bytes as the body delivered whole, and a failing one fails either
//     way. The one difference allowed: events after "[DONE]" that the cut delivers in a later read
//     are never seen, while in the same read as "[DONE]" the writer refuses the read whole, so the
//     body delivered whole may fail where the cut one ended on its closing event. A failing
//     Messages stream ends with the same message however it was cut; the Responses writer checks
//     every frame of a read for UTF-8 before it reads any of them, so a read holding a bad event
//     and a later frame that is not UTF-8 fails on the later one, and the message may differ.
//
// Input layout: byte 0 holds the flags (bit 0: local thinking for the Messages writer; bit 1: the
// body breaks instead of ending; bit 2: a "not ready" pull before every read; bit 3: the body is
// one of the recorded chat streams below instead of the input's own bytes); byte 1 gives the
// number n (0 to 7) of read-length bytes that follow; each gives one read length (value + 1), used
// in turn until the body is spent; n == 0 cuts one byte per read. With bit 3 the byte after the
// lengths picks the recorded stream and the two after it (big-endian) where it is cut short, a
// value past its end keeping it whole.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic/event_stream.hpp"
#include "client_contract/sample_chunk_stream.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "responses_protocol/event_stream.hpp"
#include "upstream_reads.hpp"

namespace {

using pellorin::platform::Json;
using pellorin::platform::StreamStep;

constexpr std::string_view kBreak = "Provider stream interrupted; completion unknown";

// Chat streams as providers send them, through the relay: text and a tool call with usage; local
// reasoning and text without "[DONE]"; a relay failure frame after some text; CR LF framing.
constexpr std::array<std::string_view, 4> kRecorded = {
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
    "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"},"
    "\"finish_reason\":null}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo \\u00e9\"}}]}\n\n"
    ": keep-alive\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
    "\"id\":\"call_1\",\"type\":\"function\",\"function\":{\"name\":\"read\",\"arguments\":\"\"}}"
    "]}}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
    "\"function\":{\"arguments\":\"{\\\"path\\\":\"}}]}}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
    "\"function\":{\"arguments\":\"\\\"a.txt\\\"}\"}}]}}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":"
    "\"tool_calls\"}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":4,"
    "\"total_tokens\":13}}\n\n"
    "data: [DONE]\n\n",

    "data: {\"id\":\"c2\",\"created\":2,\"choices\":[{\"index\":0,\"delta\":{\"role\":"
    "\"assistant\",\"reasoning_content\":\"Think \"}}]}\n\n"
    "data: {\"id\":\"c2\",\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"more\"}}]}"
    "\n\n"
    "data: {\"id\":\"c2\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Answer.\"}}]}\n\n"
    "data: {\"id\":\"c2\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
    "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\n \r\n",

    "data: {\"id\":\"c3\",\"created\":3,\"choices\":[{\"index\":0,\"delta\":{\"role\":"
    "\"assistant\",\"content\":\"Partial\"}}]}\n\n"
    "data: {\"error\":{\"code\":\"incomplete_completion\",\"message\":\"Provider stream ended "
    "without a complete finish event; no automatic resubmission.\",\"type\":\"api_error\"},"
    "\"error_details\":{\"completion_state\":\"unknown\",\"retryable\":false}}\n\n",

    "data: {\"id\":\"c4\",\"created\":4,\"choices\":[{\"index\":0,\"delta\":{\"role\":"
    "\"assistant\",\"content\":\"CR\"}}]}\r\n\r\n"
    "data: {\"id\":\"c4\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\" LF\"},"
    "\"finish_reason\":\"length\"}]}\r\n\r\n"
    "data: [DONE]\r\n\r\n",
};

// What a client received: the frames, and the message of the last one when it is an error event.
// Every stream ends with its last event, so an error event can only be the last frame.
struct Received {
  std::vector<std::string> frames;
  std::optional<std::string> error_message;
};

enum class Dialect { kMessages, kResponses };

// The frame's type and data, after checking its form.
Json checked_frame(std::string_view frame, std::string& type) {
  if (!frame.starts_with("event: ") || !frame.ends_with("\n\n")) abort();
  const std::size_t line_end = frame.find('\n');
  type = std::string(frame.substr(7, line_end - 7));
  const std::string_view data_line = frame.substr(line_end + 1, frame.size() - line_end - 3);
  if (!data_line.starts_with("data: ") || data_line.find('\n') != std::string_view::npos) abort();
  auto data = pellorin::platform::parse_json(data_line.substr(6));
  if (!data || !data->is_object()) abort();
  if (!pellorin::platform::is_string_equal_to(pellorin::platform::find_member(*data, "type"),
                                              type)) {
    abort();
  }
  return std::move(*data);
}

// The events after which a client expects nothing more.
bool is_last_event(std::string_view type) {
  return type == "error" || type == "message_stop" || type == "response.completed" ||
         type == "response.incomplete";
}

std::string error_message(Dialect dialect, const Json& data) {
  const Json& holder =
      dialect == Dialect::kMessages ? pellorin::platform::member_or_null(data, "error") : data;
  const auto message = pellorin::platform::string_member(holder, "message");
  if (!message) abort();
  return std::string(*message);
}

Received pull_all(Dialect dialect, pellorin::platform::ReplyStream& body,
                  const pellorin::platform::Clock& clock, std::size_t max_pulls) {
  Received received;
  bool over = false;  // the last event went out
  for (std::size_t pulls = 0; pulls <= max_pulls; ++pulls) {
    StreamStep step = body.next(clock.monotonic_now());
    switch (step.kind) {
      case StreamStep::Kind::kPending:
        continue;
      case StreamStep::Kind::kError:
        abort();  // an adapter stream never ends with a body error of its own
      case StreamStep::Kind::kEnd:
        if (!over) abort();
        if (body.next(clock.monotonic_now()).kind != StreamStep::Kind::kEnd) abort();
        return received;
      case StreamStep::Kind::kChunk:
        break;
    }
    if (over) abort();
    std::string type;
    const Json data = checked_frame(step.bytes, type);
    if (type == "error") received.error_message = error_message(dialect, data);
    over = is_last_event(type);
    received.frames.push_back(std::move(step.bytes));
  }
  abort();  // the stream never ended
}

// The reply body: the reads in order, a "not ready" before each when asked, then the ending.
std::unique_ptr<pellorin::platform::ReplyStream> inner_body(
    const std::vector<std::string_view>& reads, bool not_ready, bool breaks) {
  std::vector<StreamStep> items;
  for (std::string_view read : reads) {
    if (not_ready) items.push_back(StreamStep::pending());
    items.push_back(StreamStep::chunk(std::string(read)));
  }
  items.push_back(breaks ? StreamStep::error(std::string(kBreak)) : StreamStep::end());
  return std::make_unique<pellorin::client_contract::SampleChunkStream>(std::move(items));
}

Received run(Dialect dialect, const std::vector<std::string_view>& reads, bool not_ready,
             bool breaks, bool local_thinking) {
  // The clock never moves: a ping would make the output depend on timing, not on the bytes.
  static const pellorin::platform::ManualClock clock;
  const std::size_t max_pulls = 4 * reads.size() + 64;
  auto inner = inner_body(reads, not_ready, breaks);
  if (dialect == Dialect::kMessages) {
    pellorin::anthropic::AnthropicEventStream body("fuzz-model", std::move(inner), local_thinking,
                                                   std::nullopt, {&clock, {}});
    return pull_all(dialect, body, clock, max_pulls);
  }
  pellorin::responses_protocol::ResponsesEventStream body("fuzz-model", {}, std::move(inner),
                                                          std::nullopt);
  return pull_all(dialect, body, clock, max_pulls);
}

std::string joined(const std::vector<std::string>& frames) {
  std::string out;
  for (const std::string& frame : frames) out += frame;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t length_count = data[1] % 8;
  std::vector<std::uint8_t> input(data, data + size);
  if ((flags & 8) != 0) {
    // The recorded stream takes the place of the input's body, cut where the input says.
    const std::size_t at = 2 + length_count;
    if (size < at + 3) return 0;
    std::string_view recorded = kRecorded[data[at] % kRecorded.size()];
    recorded = recorded.substr(0, (std::size_t{data[at + 1]} << 8) | data[at + 2]);
    input.resize(at);
    input.insert(input.end(), recorded.begin(), recorded.end());
  }
  const auto cut = pellorin::fuzz::cut_upstream_reads(input.data(), input.size(), length_count);
  if (!cut) return 0;
  const bool local_thinking = (flags & 1) != 0;
  const bool breaks = (flags & 2) != 0;
  const bool not_ready = (flags & 4) != 0;

  for (const Dialect dialect : {Dialect::kMessages, Dialect::kResponses}) {
    const Received whole = run(dialect, {cut->body}, false, breaks, local_thinking);
    const Received split = run(dialect, cut->reads, not_ready, breaks, local_thinking);
    // The cut body may only have ended on its closing event where the whole one failed.
    if (split.error_message && !whole.error_message) abort();
    if (!whole.error_message && joined(whole.frames) != joined(split.frames)) abort();
    if (dialect == Dialect::kMessages && whole.error_message && split.error_message &&
        whole.error_message != split.error_message) {
      abort();
    }
  }
  return 0;
}
