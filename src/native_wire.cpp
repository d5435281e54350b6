/*
 * Validates native Messages and Responses replies. check_native_events and check_native_read pass
 * each raw event to check_one_event. It checks UTF-8, strips byte order marks, skips empty and
 * [DONE] data, parses JSON, and dispatches by tracker kind. A Messages stream must go
 * message_start, then a delta with a string stop_reason, then message_stop. A Responses stream
 * completes through a terminal event whose embedded response passes check_native_reply. Usage
 * merges into tracker.usage along the way, and chat_usage_from_native converts it once the reply
 * ends.
 */
#include "native_wire.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/error_text.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"

namespace pellorin::native_wire {
namespace {

using platform::Json;

// The UTF-8 byte order mark; check_one_event strips any number of leading copies.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

using platform::fail;

bool is_string_member(const Json& value, std::string_view key, std::string_view expected) {
  const Json* member = platform::find_member(value, key);
  return member != nullptr && member->is_string() &&
         member->get_ref<const std::string&>() == expected;
}

// A provider error is relayed to the client as it is; it ends the reply but fails no check.
bool is_provider_error(const Json& value) {
  if (!value.is_object()) return false;
  // Either a "type" of "error" or a non-null "error" member counts: {"error": {}} is an error,
  // {"error": null} is not.
  if (is_string_member(value, "type", "error")) return true;
  const Json* error = platform::find_member(value, "error");
  return error != nullptr && !error->is_null();
}

const std::string* type_of(const Json& value) {
  const Json* type = platform::find_member(value, "type");
  return type != nullptr && type->is_string() ? &type->get_ref<const std::string&>() : nullptr;
}

NativeCheck check_responses_event(NativeReplyTracker& tracker, const Json& value) {
  const std::string* type = type_of(value);
  // A missing or non-string type fails the check.
  if (type == nullptr) return fail("Native Responses event has no type");
  if (*type == "response.completed" || *type == "response.incomplete" ||
      *type == "response.failed") {
    // Only these three terminal types are checked; every other typed Responses event passes
    // unchanged.
    return check_native_reply(tracker, platform::member_or_null(value, "response"));
  }
  return {};
}

NativeCheck check_messages_event(NativeReplyTracker& tracker, const Json& value) {
  const std::string* type = type_of(value);
  if (type == nullptr) return fail("Native Messages event has no type");
  if (*type == "message_start") {
    // A second message_start fails the stream.
    if (tracker.message_started) return fail("Duplicate native message_start");
    tracker.message_started = true;
    const Json& message = platform::member_or_null(value, "message");
    record_native_usage(tracker, platform::member_or_null(message, "usage"));
  } else if (*type == "message_delta") {
    if (!tracker.message_started) return fail("Native message_delta before message_start");
    const Json& delta = platform::member_or_null(value, "delta");
    // Only a string counts; a null stop_reason does not satisfy message_stop.
    if (platform::member_or_null(delta, "stop_reason").is_string()) {
      tracker.stop_reason_seen = true;
    }
    // A delta's usage sits at the top level of the event, while message_start's sits inside
    // "message".
    record_native_usage(tracker, platform::member_or_null(value, "usage"));
  } else if (*type == "message_stop") {
    if (!tracker.message_started || !tracker.stop_reason_seen) {
      return fail("Native message_stop lacks a stop reason");
    }
    tracker.completed = true;
  }
  return {};
}

NativeCheck check_one_event(NativeReplyTracker& tracker, std::string_view event) {
  // UTF-8 is checked on the raw event, before any byte order marks are stripped.
  if (!platform::is_valid_utf8(event)) return fail("Native SSE is not UTF-8");
  while (event.starts_with(kByteOrderMark)) event.remove_prefix(kByteOrderMark.size());
  const std::string data = completion::event_data(event);
  const std::string_view trimmed = platform::trim_unicode_whitespace(data);
  // The trimmed text only tests for an empty or [DONE] payload; parse_json receives the untrimmed
  // data.
  if (trimmed.empty() || trimmed == "[DONE]") return {};

  auto parsed = platform::parse_json(data);
  if (!parsed) return fail("Native SSE has invalid JSON");
  // This comes after the skip and the parse, so a blank or [DONE] event after completion still
  // passes, and invalid JSON is reported as such first.
  if (tracker.completed) return fail("Native provider sent an event after completion");
  if (is_provider_error(*parsed)) {
    // A provider error sets completed, so any later event that holds JSON fails.
    tracker.completed = true;
    tracker.error_seen = true;
    return {};
  }
  return tracker.kind == NativeReplyKind::kResponses ? check_responses_event(tracker, *parsed)
                                                     : check_messages_event(tracker, *parsed);
}

std::optional<std::uint64_t> count_of(const Json& usage, std::string_view key) {
  return platform::count_member(usage, key);
}

void copy_if_present(Json& out, std::string_view to, const Json& usage, std::string_view from) {
  if (const Json* value = platform::find_member(usage, from)) out[std::string(to)] = *value;
}

}  // namespace

NativeReplyTracker new_native_tracker(NativeReplyKind kind) {
  NativeReplyTracker tracker;
  tracker.sse = completion::new_chat_stream_tracker();
  tracker.kind = kind;
  return tracker;
}

NativeCheck check_native_events(NativeReplyTracker& tracker,
                                const std::vector<std::string>& events) {
  for (const std::string& event : events) {
    if (auto checked = check_one_event(tracker, event); !checked) return checked;
  }
  return {};
}

platform::EventFeed check_native_read(NativeReplyTracker& tracker,
                                      std::vector<std::string> events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (auto checked = check_one_event(tracker, events[i]); !checked) {
      // Keeps only the events checked before the failing one; it and every later event are
      // dropped.
      events.resize(i);
      return platform::failed_read(std::move(events), std::move(checked.error()),
                                   tracker.completed);
    }
  }
  return platform::EventFeed{std::move(events), std::nullopt};
}

NativeCheck check_native_reply(NativeReplyTracker& tracker, const Json& reply) {
  if (tracker.kind == NativeReplyKind::kMessages) {
    const bool complete = reply.is_object() && is_string_member(reply, "type", "message") &&
                          platform::member_or_null(reply, "content").is_array() &&
                          platform::member_or_null(reply, "stop_reason").is_string();
    if (!complete) return fail("Native Messages reply has no complete message boundary");
  } else {
    const Json& status = platform::member_or_null(reply, "status");
    const bool terminal = status.is_string() &&
                          (status == "completed" || status == "incomplete" || status == "failed");
    if (!terminal) return fail("Native Responses reply has no terminal status");
    // A failed response still completes the reply, but it is marked as an error.
    if (status == "failed") tracker.error_seen = true;
  }
  // Usage is recorded only after the reply passes, so a rejected reply records none.
  record_native_usage(tracker, platform::member_or_null(reply, "usage"));
  tracker.completed = true;
  return {};
}

void record_native_usage(NativeReplyTracker& tracker, const Json& usage) {
  if (!usage.is_object()) return;
  if (!tracker.usage.is_object()) tracker.usage = Json::object();
  for (const auto& [key, value] : usage.items()) {
    // Null members are skipped so a later null cannot erase an earlier count; a non-null member,
    // object or not, replaces the earlier one whole.
    if (!value.is_null()) tracker.usage[key] = value;
  }
}

Json chat_usage_from_native(const NativeReplyTracker& tracker) {
  const Json& usage = tracker.usage;
  if (!usage.is_object()) return nullptr;
  Json out = Json::object();
  // Copied as they are, so each is null when its member is missing.
  out["prompt_tokens"] = platform::member_or_null(usage, "input_tokens");
  out["completion_tokens"] = platform::member_or_null(usage, "output_tokens");
  if (tracker.kind == NativeReplyKind::kResponses) {
    copy_if_present(out, "prompt_tokens_details", usage, "input_tokens_details");
    copy_if_present(out, "completion_tokens_details", usage, "output_tokens_details");
    return out;
  }
  const auto cache_read = count_of(usage, "cache_read_input_tokens");
  const auto cache_creation = count_of(usage, "cache_creation_input_tokens");
  // The first assignment creates the prompt_tokens_details object.
  if (cache_read) out["prompt_tokens_details"]["cached_tokens"] = *cache_read;
  if (cache_creation) out["prompt_tokens_details"]["cache_creation_tokens"] = *cache_creation;
  // Anthropic counts cached input apart from "input_tokens"; chat clients expect it included.
  if (const auto input = count_of(usage, "input_tokens")) {
    // With input 100, cache_read 40 and cache_creation 10, prompt_tokens becomes 150;
    // saturating_add caps the sum instead of wrapping. When input_tokens yields no count,
    // prompt_tokens keeps the raw member copied earlier.
    std::uint64_t prompt = *input;
    if (cache_read) prompt = platform::saturating_add(prompt, *cache_read);
    if (cache_creation) prompt = platform::saturating_add(prompt, *cache_creation);
    out["prompt_tokens"] = prompt;
  }
  return out;
}

}  // namespace pellorin::native_wire
