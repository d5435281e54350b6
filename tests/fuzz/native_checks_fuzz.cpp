// Any natively relayed Messages or Responses reply, streamed and cut into reads anywhere or
// whole, must pass or fail its checks with one message, never crash, hang or trip a sanitizer.
// The target also holds the checks to what the relay relies on:
//   - a stream is judged the same whether it arrives whole or in pieces: when both feeds pass,
//     they agree on completion, on a provider error and on the recorded usage;
//   - completion never goes back once reached;
//   - the usage handed to the attempt record is null or an object; a whole reply that passes its
//     check is completed.
//
// Input layout: byte 0 picks the mode (Messages stream, Responses stream, whole Messages reply,
// whole Responses reply); byte 1 gives the number n (0 to 7) of read-length bytes that follow;
// each of those gives one read length (value + 1), used in turn until the body is spent; n == 0
// feeds one byte per read. The rest is the upstream body.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/, when there are any).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "completion.hpp"
#include "native_wire.hpp"
#include "platform/json.hpp"

namespace {

using pellorin::native_wire::NativeReplyKind;
using pellorin::native_wire::NativeReplyTracker;

struct Outcome {
  bool passed = false;
  bool completed = false;
  bool error_seen = false;
  pellorin::platform::Json usage;
};

void check_usage_shape(const NativeReplyTracker& tracker) {
  const pellorin::platform::Json usage = pellorin::native_wire::chat_usage_from_native(tracker);
  if (!usage.is_null() && !usage.is_object()) abort();
}

Outcome outcome_of(const NativeReplyTracker& tracker, bool passed) {
  check_usage_shape(tracker);
  return {passed, tracker.completed, tracker.error_seen,
          pellorin::native_wire::chat_usage_from_native(tracker)};
}

// Frames each read in raw mode, as the relay does, checks the events, then ends the stream.
Outcome run_stream(NativeReplyKind kind, const std::vector<std::string_view>& reads) {
  NativeReplyTracker tracker = pellorin::native_wire::new_native_tracker(kind);
  bool was_completed = false;
  const auto check = [&](const pellorin::completion::SseResult& events) {
    if (!events) return false;
    const bool ok = pellorin::native_wire::check_native_events(tracker, *events).has_value();
    if (was_completed && !tracker.completed) abort();
    was_completed = tracker.completed;
    return ok;
  };
  for (std::string_view read : reads) {
    tracker.sse.sse_buffer.append(read);
    auto drained = pellorin::completion::drain_sse_events(tracker.sse, false, false);
    const bool events_passed = check(std::move(drained.events));
    if (!events_passed || drained.failure) return outcome_of(tracker, false);
  }
  return outcome_of(tracker, check(pellorin::completion::finish_raw_sse(tracker.sse)));
}

void run_whole(NativeReplyKind kind, std::string_view body) {
  auto reply = pellorin::platform::parse_json(body);
  if (!reply) return;
  NativeReplyTracker tracker = pellorin::native_wire::new_native_tracker(kind);
  auto checked = pellorin::native_wire::check_native_reply(tracker, *reply);
  if (checked) {
    if (!tracker.completed) abort();
  } else if (checked.error().empty()) {
    abort();
  }
  check_usage_shape(tracker);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0] % 4;
  const NativeReplyKind kind =
      mode % 2 == 0 ? NativeReplyKind::kMessages : NativeReplyKind::kResponses;
  const std::size_t length_count = data[1] % 8;
  if (size < 2 + length_count) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 2 + length_count),
                              size - 2 - length_count);
  if (mode >= 2) {
    run_whole(kind, body);
    return 0;
  }

  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < length_count; ++i) lengths.push_back(data[2 + i] + 1u);
  if (lengths.empty()) lengths.push_back(1);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0, turn = 0; at < body.size(); ++turn) {
    const std::size_t length = lengths[turn % lengths.size()];
    pieces.push_back(body.substr(at, length));
    at += length;
  }

  const Outcome whole = run_stream(kind, {body});
  const Outcome split = run_stream(kind, pieces);
  if (whole.passed && split.passed) {
    if (whole.completed != split.completed || whole.error_seen != split.error_seen ||
        !pellorin::platform::json_equal(whole.usage, split.usage)) {
      abort();
    }
  }
  return 0;
}
