// Any upstream body, cut into reads anywhere, must give Messages event frames or one refusal
// text, never a crash, a hang or a sanitizer report. Beyond that the target holds the stream
// steps to what the Messages client relies on:
//   - where the body is cut plays no part: fed whole and in pieces it gives the same frames (the
//     sealed signatures compared by what they open to), or the same refusal;
//   - bytes waiting for an event boundary never exceed 32 MiB plus the read that brought them;
//   - every frame is "event: T\ndata: <JSON object whose type is T>\n\n";
//   - a stream that ends without a refusal ends with its one and only message_stop.
//
// Input layout: byte 0 picks local thinking (bit 0) and a replay key (bit 1); byte 1 gives the
// number n (0 to 7) of read-length bytes that follow; each of those gives one read length
// (value + 1), used in turn until the body is spent; n == 0 feeds one byte per read. The rest is
// the upstream body.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic/stream_finish.hpp"
#include "json_input.hpp"
#include "platform/json.hpp"
#include "platform/sse_frames.hpp"
#include "responses_protocol/replay_envelope.hpp"
#include "upstream_reads.hpp"

namespace {

using pellorin::anthropic::AnthropicStreamWriter;
using pellorin::anthropic::FramesOrRefusal;
using pellorin::responses_protocol::ReplayKey;

struct Outcome {
  std::string frames;
  std::optional<std::string> refusal;
};

// Takes one step's frames, or records its refusal; false when the stream has ended.
bool take(Outcome& outcome, const FramesOrRefusal& step) {
  if (!step) {
    if (step.error().empty()) abort();
    outcome.refusal = step.error();
    return false;
  }
  for (const std::string& frame : *step) outcome.frames += frame;
  return true;
}

Outcome run(AnthropicStreamWriter writer, const std::vector<std::string_view>& reads) {
  Outcome outcome;
  for (std::string_view read : reads) {
    const bool going = take(outcome, pellorin::anthropic::feed_chat_stream_bytes(writer, read));
    if (writer.pending.size() > pellorin::platform::kMaxPendingSseBytes + read.size()) abort();
    if (!going) return outcome;
  }
  take(outcome, pellorin::anthropic::finish_messages_stream_at_eof(writer));
  return outcome;
}

// Checks every frame (well formed, at most one message_stop, a converted stream ending with it)
// and returns the frames with each sealed signature replaced by what it opens to: sealing takes a
// fresh nonce each time, so only the sealed content can be compared between two runs.
std::string check_frames(std::string_view frames, bool converted, const ReplayKey& key) {
  using pellorin::platform::find_member;
  using pellorin::platform::Json;
  using pellorin::platform::member_or_null;
  std::string comparable;
  std::size_t stops = 0;
  bool last_was_stop = false;
  while (!frames.empty()) {
    if (!frames.starts_with("event: ")) abort();
    const std::size_t line_end = frames.find('\n');
    const std::size_t frame_end = frames.find("\n\n");
    if (line_end == std::string_view::npos || frame_end == std::string_view::npos) abort();
    const std::string_view type = frames.substr(7, line_end - 7);
    const std::string_view data_line = frames.substr(line_end + 1, frame_end - line_end - 1);
    if (!data_line.starts_with("data: ")) abort();
    auto data = pellorin::platform::parse_json(data_line.substr(6));
    if (!data || !pellorin::platform::is_string_equal_to(find_member(*data, "type"), type)) {
      abort();
    }
    const Json& delta = member_or_null(*data, "delta");
    if (pellorin::platform::is_object_with_type(delta, "signature_delta")) {
      const auto signature = pellorin::platform::string_member(delta, "signature");
      if (!signature) abort();
      if (!signature->empty()) {
        auto opened = pellorin::responses_protocol::open_replay_envelope(key, *signature);
        if (!opened) abort();
        (*data)["delta"]["signature"] = pellorin::platform::to_compact(*opened);
      }
    }
    comparable += pellorin::platform::to_compact(*data);
    last_was_stop = type == "message_stop";
    if (last_was_stop) ++stops;
    frames.remove_prefix(frame_end + 2);
  }
  if (stops > 1) abort();
  if (converted && (stops != 1 || !last_was_stop)) abort();
  return comparable;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto input = pellorin::fuzz::cut_upstream_reads(data, size, data[1] % 8);
  if (!input) return 0;
  const ReplayKey& key = pellorin::fuzz::fuzz_replay_key();
  const bool local_thinking = (data[0] & 1) != 0;
  const std::optional<ReplayKey> replay_key =
      (data[0] & 2) != 0 ? std::optional<ReplayKey>(key) : std::nullopt;
  const AnthropicStreamWriter writer("fuzz-model", local_thinking, replay_key);

  const Outcome whole = run(writer, {input->body});
  const Outcome split = run(writer, input->reads);
  if (whole.refusal != split.refusal) abort();
  const std::string whole_frames = check_frames(whole.frames, !whole.refusal, key);
  const std::string split_frames = check_frames(split.frames, !split.refusal, key);
  if (!whole.refusal && whole_frames != split_frames) abort();
  return 0;
}
