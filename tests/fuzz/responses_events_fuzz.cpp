// Any chat stream, cut into reads anywhere, through a Responses event writer: every read gives
// frames or one failure text, never an exception, a crash, a hang or a sanitizer report. Beyond
// that the target holds the writer to what a client relies on:
//   - where the stream is cut plays no part: feeding it whole and in pieces both fail or both
//     succeed, with the same frames when they succeed (sealed envelopes compared by what they
//     hold, as each sealing draws a fresh nonce) and the same text when they fail (unless a
//     framing failure, which is found for a whole read at once, came first);
//   - every frame is "event: T\ndata: J\n\n" with J compact JSON whose "type" is T (or "error"
//     for an event without a textual type), and the frames delivered are numbered 0, 1, 2, ...;
//   - nothing follows response.completed, response.incomplete or an error event.
//
// Input layout: byte 0 picks the writer: bit 0 gives it a replay key, bit 1 the tool wire names
// of a custom tool "apply_patch" and a function "read_file" in namespace "mcp__files"; byte 1
// gives the number n (0 to 7) of read-length bytes that follow; each of those gives one read
// length (value + 1), used in turn until the body is spent; n == 0 feeds one byte per read. The
// rest is the chat stream.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/responses_events_fuzz/).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "responses_protocol/event_writer.hpp"
#include "responses_protocol/replay_envelope.hpp"
#include "responses_protocol/tool_wire_map.hpp"
#include "upstream_reads.hpp"

namespace {

namespace rp = pellorin::responses_protocol;
using pellorin::platform::Json;

struct Outcome {
  std::vector<std::string> frames;
  std::optional<std::string> error;
};

const rp::ReplayKey& replay_key() {
  static const rp::ReplayKey key = rp::derive_replay_key(
      "router-key", "sk-fuzz",
      {"compatible", "chat_completions", "http://127.0.0.1:9/v1", "local", "fuzz-model"});
  return key;
}

rp::ResponsesEventWriter fresh_writer(std::uint8_t choice) {
  std::optional<rp::ReplayKey> key;
  if (choice & 1) key = replay_key();
  rp::ToolWireMap tools;
  if (choice & 2) {
    if (!rp::map_tool_wire_names(tools, "", "apply_patch", rp::ToolKind::kCustom)) abort();
    if (!rp::map_tool_wire_names(tools, "mcp__files", "read_file", rp::ToolKind::kFunction)) {
      abort();
    }
  }
  return rp::ResponsesEventWriter("fuzz-model", std::move(tools), std::move(key));
}

Outcome run(std::uint8_t choice, const std::vector<std::string_view>& reads) {
  rp::ResponsesEventWriter writer = fresh_writer(choice);
  Outcome out;
  for (std::string_view read : reads) {
    auto frames = rp::chat_chunk_to_response_events(writer, read);
    if (!frames) {
      if (frames.error().empty()) abort();
      out.error = frames.error();
      return out;
    }
    out.frames.insert(out.frames.end(), frames->begin(), frames->end());
  }
  return out;
}

// Every sealed envelope in `value` replaced by what it holds: each sealing draws a fresh nonce,
// so two runs of one stream differ only there. An envelope that does not open is a fault.
void open_envelopes(Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "encrypted_content") {
        if (!member.is_string()) abort();
        auto opened = rp::open_replay_envelope(replay_key(), member.get<std::string>());
        if (!opened) abort();
        member = *opened;
      } else {
        open_envelopes(member);
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) open_envelopes(element);
  }
}

std::vector<std::string> without_nonces(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& frame : frames) {
    const std::size_t data_at = frame.find("\ndata: ");
    if (frame.find("encrypted_content") == std::string::npos || data_at == std::string::npos) {
      out.push_back(frame);
      continue;
    }
    auto value = pellorin::platform::parse_json(
        std::string_view(frame).substr(data_at + 7, frame.size() - data_at - 9));
    if (!value) abort();
    open_envelopes(*value);
    out.push_back(frame.substr(0, data_at) + pellorin::platform::to_compact(*value));
  }
  return out;
}

bool is_framing_error(std::string_view text) {
  return text == "Invalid UTF-8 SSE frame" || text == "SSE frame exceeds 32 MiB";
}

bool ends_stream(std::string_view type) {
  return type == "response.completed" || type == "response.incomplete" || type == "error";
}

void check_frames(const std::vector<std::string>& frames) {
  bool ended = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (ended) abort();
    const std::string_view frame = frames[i];
    const std::size_t data_at = frame.find("\ndata: ");
    if (!frame.starts_with("event: ") || data_at == std::string_view::npos ||
        !frame.ends_with("\n\n")) {
      abort();
    }
    const std::string_view type = frame.substr(7, data_at - 7);
    const std::string_view data = frame.substr(data_at + 7, frame.size() - data_at - 9);
    auto value = pellorin::platform::parse_json(data);
    if (!value || !value->is_object()) abort();
    if (pellorin::platform::to_compact(*value) != data) abort();
    const auto named = pellorin::platform::string_member(*value, "type");
    if (type != (named ? *named : "error")) abort();
    if (pellorin::platform::as_unsigned(
            pellorin::platform::find_member(*value, "sequence_number")) != i) {
      abort();
    }
    ended = ends_stream(type);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t choice = data[0];
  const auto input = pellorin::fuzz::cut_upstream_reads(data, size, data[1] % 8);
  if (!input) return 0;

  const Outcome whole = run(choice, {input->body});
  const Outcome split = run(choice, input->reads);

  if (whole.error.has_value() != split.error.has_value()) abort();
  if (!whole.error) {
    if (without_nonces(whole.frames) != without_nonces(split.frames)) abort();
    check_frames(whole.frames);
  } else if (!is_framing_error(*whole.error) && !is_framing_error(*split.error) &&
             *whole.error != *split.error) {
    abort();
  }
  check_frames(split.frames);
  return 0;
}
