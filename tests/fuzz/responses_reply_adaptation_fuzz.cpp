// Any router reply body, whole or in pieces, successful or rejected, must come out of the Responses
// reply adaptation as a reply, never a crash, a throw or a sanitizer report. The target also holds
// the adaptation to its contract:
//   - a whole success is 200 or 502 with a JSON object body, and a 502 says the completion is
//     unknown and must not be retried;
//   - a streamed success keeps its status and yields whole event frames, then the end;
//   - a success carries exactly one capabilities list, the one its key calls for; a failure none;
//   - a failure keeps its bytes, or is the restated context overflow.
//
// Input layout: byte 0 picks the path (bit 0: 200 or 400, bit 1: stream, bit 2: a replay key,
// bit 3: the body arrives in pieces of (byte 0 >> 4) + 1 bytes); the rest is the body.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_contract/sample_chunk_stream.hpp"
#include "json_input.hpp"
#include "platform/json.hpp"
#include "responses_protocol/reply_adaptation.hpp"

namespace {

using pellorin::platform::HttpReply;
using pellorin::platform::Json;
using pellorin::platform::StreamStep;
using namespace pellorin::responses_protocol;

const ToolWireMap& fuzz_tools() {
  static const ToolWireMap tools = [] {
    ToolWireMap map;
    (void)map_tool_wire_names(map, "", "apply_patch", ToolKind::kCustom);
    (void)map_tool_wire_names(map, "files", "read", ToolKind::kFunction);
    return map;
  }();
  return tools;
}

void check(bool holds) {
  if (!holds) abort();
}

bool header_is(const HttpReply& reply, std::string_view name, std::string_view value) {
  const auto values = reply.headers.get_all(name);
  return values.size() == 1 && values.front() == value;
}

// Pulls the whole body; every frame must be an event frame, and the body must end.
void check_event_stream(HttpReply& reply) {
  check(reply.is_stream());
  auto& body = *std::get<pellorin::platform::ReplyStreamPtr>(reply.body);
  for (std::size_t pulls = 0;; ++pulls) {
    check(pulls < (1u << 20));
    StreamStep step = body.next(std::chrono::steady_clock::now());
    if (step.kind == StreamStep::Kind::kEnd) return;
    check(step.kind == StreamStep::Kind::kChunk);
    check(step.bytes.starts_with("event: ") && step.bytes.ends_with("\n\n"));
  }
}

void check_success(HttpReply& reply, bool stream, bool with_key) {
  check(header_is(reply, kCapabilitiesHeader, with_key ? kReplayCapabilities : kPlainCapabilities));
  check(!reply.headers.contains("content-length"));
  if (stream) {
    check(reply.status == 200);
    check_event_stream(reply);
    return;
  }
  check(!reply.is_stream());
  auto body = pellorin::platform::parse_json(reply.text());
  check(body.has_value() && body->is_object());
  if (reply.status == 200) return;
  check(reply.status == 502);
  check(header_is(reply, "x-should-retry", "false"));
  const Json& details = pellorin::platform::member_or_null(*body, "error_details");
  check(pellorin::platform::is_string_equal_to(
      pellorin::platform::find_member(details, "completion_state"), "unknown"));
  check(pellorin::platform::is_json_false(pellorin::platform::find_member(details, "retryable")));
}

void check_failure(HttpReply& reply, std::string_view sent, bool stream) {
  check(!reply.headers.contains(kCapabilitiesHeader));
  check(!reply.is_stream());
  if (reply.text() == sent) {
    check(reply.status == 400);
    return;
  }
  if (stream) {
    check(reply.status == 200 && header_is(reply, kUpstreamStatusHeader, "400"));
    check(reply.text().starts_with("event: response.failed\ndata: "));
    return;
  }
  check(reply.status == 400);
  auto body = pellorin::platform::parse_json(reply.text());
  check(body.has_value());
  const Json& error = pellorin::platform::member_or_null(*body, "error");
  check(pellorin::platform::is_string_equal_to(pellorin::platform::find_member(error, "code"),
                                               "context_length_exceeded"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const bool success = (selector & 1) == 0;
  const bool stream = (selector & 2) != 0;
  const bool with_key = (selector & 4) != 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  HttpReply reply;
  reply.status = success ? 200 : 400;
  reply.headers.add("content-type", "application/json");
  reply.headers.add("content-length", std::to_string(body.size()));
  if ((selector & 8) != 0) {
    const std::size_t piece = (selector >> 4) + 1u;
    std::vector<StreamStep> steps;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      steps.push_back(StreamStep::chunk(body.substr(at, piece)));
    }
    steps.push_back(StreamStep::end());
    reply.body = std::make_unique<pellorin::client_contract::SampleChunkStream>(std::move(steps));
  } else {
    reply.body = body;
  }

  std::optional<ReplayKey> key;
  if (with_key) key = pellorin::fuzz::fuzz_replay_key();
  HttpReply adapted = adapt_router_reply(std::move(reply), "m", fuzz_tools(), stream, key,
                                         pellorin::platform::CancelToken());
  if (success) {
    check_success(adapted, stream, with_key);
  } else {
    check_failure(adapted, body, stream);
  }
  return 0;
}
