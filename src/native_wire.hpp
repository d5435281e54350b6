// Checks on replies relayed to a client in the upstream's own protocol.
//
// A Messages or Responses reply that the router passes through unchanged still has to show a real
// end: a stream cut short must not count as a success, and a provider error inside the reply must
// not either. The tracker watches one such reply, whole or as a stream of raw events, and keeps
// the usage it reported so the attempt record can carry it in chat-completions form.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "completion.hpp"
#include "platform/json.hpp"
#include "platform/sse_frames.hpp"

namespace pellorin::native_wire {

enum class NativeReplyKind {
  kMessages = 0,   // Anthropic Messages reply or event stream
  kResponses = 1,  // OpenAI Responses reply or event stream
};

// One per relayed reply, used by one task at a time. Flags only ever go from false to true.
struct NativeReplyTracker {
  completion::ChatStreamTracker sse;  // raw-mode framing only
  platform::Json usage;               // null until a usage object is recorded
  NativeReplyKind kind = NativeReplyKind::kMessages;
  bool message_started = false;   // messages only
  bool stop_reason_seen = false;  // messages only
  bool completed = false;         // terminal event, checked whole reply or provider error
  bool error_seen = false;        // the provider reported an error inside the reply
};

using NativeCheck = std::expected<void, std::string>;

NativeReplyTracker new_native_tracker(NativeReplyKind kind);

// Checks raw events (as cut by the raw-mode framing) in order; the first failure ends the batch.
NativeCheck check_native_events(NativeReplyTracker& tracker,
                                const std::vector<std::string>& events);

// check_native_events for one read's events: those to forward and the failure that ends the
// stream, if any. A failure after the reply completed (in this read or before) comes after the
// events checked before it; an earlier one comes alone (platform::failed_read).
platform::EventFeed check_native_read(NativeReplyTracker& tracker, std::vector<std::string> events);

// Checks a whole reply (also the reply inside a terminal Responses event), records its usage and
// marks the tracker completed.
NativeCheck check_native_reply(NativeReplyTracker& tracker, const platform::Json& reply);

// Merges a usage object: non-null members replace the recorded ones, nested objects whole.
// Anything but an object is ignored.
void record_native_usage(NativeReplyTracker& tracker, const platform::Json& usage);

// The recorded usage in chat-completions form, or null when none was recorded.
platform::Json chat_usage_from_native(const NativeReplyTracker& tracker);

}  // namespace pellorin::native_wire
