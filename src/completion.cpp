/*
 * Cuts a relayed server-sent-event byte stream into whole events and, in chat mode, checks each
 * event's data as a chat-completions chunk. Bytes collect in the tracker's sse_buffer.
 * drain_sse_events finds each blank line with scan_for_event_end, holds the event to UTF-8,
 * updates the tracker, and erases the cut bytes from the front once per drain. The tracker carries
 * state between calls: where an unfinished scan stopped, whether the byte-order-mark window has
 * passed, per-choice flags and merged usage. The finish functions drain with at_end set, then
 * judge the leftover bytes and the choices.
 */
#include "completion.hpp"

#include <algorithm>
#include <utility>

#include "platform/text.hpp"

namespace pellorin::completion {

using main::FailureCode;

namespace {

using platform::Json;

// The UTF-8 byte-order mark, looked for only in front of the first event.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kDoneMarker = "[DONE]";

// Where an event ends in a buffer, or why it does not end yet.
struct EventScan {
  std::optional<std::size_t> event_end;  // one past the terminator of the blank line
  std::size_t resume = 0;                // where to continue when more bytes arrive
  // False when the scan stopped inside a line; the next scan then first jumps to that line's
  // terminator.
  bool resume_at_line_start = true;
};

// Looks for the first empty line at or after `from`. A CR that is the buffer's last byte is
// undecided unless `at_end`, since an LF may still follow it.
EventScan scan_for_event_end(std::string_view buffer, std::size_t from, bool at_line_start,
                             bool at_end) {
  // Lines are walked one at a time. Inside a line the scan jumps to the next CR or LF, and a
  // terminator met at a line start is the empty line that ends the event. CRLF counts as one
  // terminator. Example: "data: x\r\n\r\n" scanned from 0 ends the first line at 9, then finds the
  // empty line and returns event_end 11.
  std::size_t i = from;
  bool line_start = at_line_start;
  const std::size_t n = buffer.size();
  while (i < n) {
    if (!line_start) {
      const std::size_t next = buffer.find_first_of("\r\n", i);
      if (next == std::string_view::npos) return {std::nullopt, n, false};
      i = next;
    }
    const char c = buffer[i];
    std::size_t terminator_end;
    if (c == '\n') {
      terminator_end = i + 1;
    } else if (c == '\r') {
      if (i + 1 < n) {
        terminator_end = buffer[i + 1] == '\n' ? i + 2 : i + 1;
      } else if (at_end) {
        terminator_end = i + 1;
      } else {
        // The resume point is the CR itself, so it is read again once the next byte shows whether
        // it starts a CRLF pair.
        return {std::nullopt, i, line_start};
      }
    } else {
      line_start = false;
      ++i;
      continue;
    }
    if (line_start) return {terminator_end, 0, true};
    line_start = true;
    i = terminator_end;
  }
  return {std::nullopt, i, line_start};
}

// With no choice seen, the stream counts as unfinished, so a stream without choices fails unless
// an error was seen.
bool all_choices_finished(const ChatStreamTracker& tracker) {
  if (tracker.choices.empty()) return false;
  return std::ranges::all_of(tracker.choices,
                             [](const auto& entry) { return entry.second.finished; });
}

bool is_nonempty_string(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool has_nonempty_arguments(const Json& call_or_function) {
  return call_or_function.is_object() && is_nonempty_string(call_or_function, "arguments");
}

// Visible output: text, reasoning, a refusal, or a call with argument text.
bool body_shows_output(const Json& body) {
  if (is_nonempty_string(body, "content") || is_nonempty_string(body, "reasoning_content") ||
      is_nonempty_string(body, "refusal")) {
    return true;
  }
  if (const auto calls = body.find("tool_calls"); calls != body.end() && calls->is_array()) {
    for (const Json& call : *calls) {
      if (!call.is_object()) continue;
      const auto function = call.find("function");
      if (function != call.end() && has_nonempty_arguments(*function)) return true;
    }
  }
  const auto legacy = body.find("function_call");
  return legacy != body.end() && has_nonempty_arguments(*legacy);
}

// A missing or unreadable index counts as choice 0.
std::uint64_t choice_index(const Json& element) {
  return platform::count_member(element, "index").value_or(0);
}

std::optional<FailureCode> track_choice(ChatStreamTracker& tracker, const Json& element) {
  // The entry is created before the shape check, so even a non-object element adds an unfinished
  // choice that holds back completion.
  ChoiceProgress& choice = tracker.choices[choice_index(element)];
  if (!element.is_object()) return std::nullopt;

  const Json* body = nullptr;
  if (const auto delta = element.find("delta"); delta != element.end()) {
    body = &*delta;
  } else if (const auto message = element.find("message"); message != element.end()) {
    body = &*message;
  }
  if (body != nullptr && body->is_object()) {
    if (body_shows_output(*body)) tracker.output_seen = true;
    if (is_nonempty_string(*body, "content")) choice.content_seen = true;
    const auto calls = body->find("tool_calls");
    const auto legacy = body->find("function_call");
    // A tool call counts even without argument text, whereas output_seen above requires that text.
    if ((calls != body->end() && calls->is_array() && !calls->empty()) ||
        (legacy != body->end() && legacy->is_object())) {
      choice.tool_calls_seen = true;
    }
    if (is_nonempty_string(*body, "reasoning_content")) choice.reasoning_seen = true;
  }

  const auto finish = element.find("finish_reason");
  if (finish != element.end() && finish->is_string()) {
    choice.finished = true;
    // The flags build up across chunks of the same choice, so content from an earlier chunk saves
    // a later "stop" from the reasoning-only failure.
    if (finish->get_ref<const std::string&>() == "stop" && choice.reasoning_seen &&
        !choice.content_seen && !choice.tool_calls_seen) {
      return FailureCode::kReasoningOnlyCompletion;
    }
  }
  return std::nullopt;
}

// The chat-mode checks of one event's data.
std::optional<FailureCode> check_chat_event(ChatStreamTracker& tracker, const std::string& data) {
  const std::string_view trimmed = platform::trim_unicode_whitespace(data);
  // A "[DONE]" that arrives before every choice has finished is refused unless an error was seen.
  // done_seen is set only when the marker passes.
  if (trimmed == kDoneMarker) {
    if (!tracker.error_seen && !all_choices_finished(tracker)) {
      return FailureCode::kIncompleteCompletion;
    }
    tracker.done_seen = true;
    return std::nullopt;
  }
  if (trimmed.empty()) return std::nullopt;
  // Data that is empty after trimming is skipped before parsing; everything else must be JSON.
  auto parsed = platform::parse_json(data);
  if (!parsed) return FailureCode::kInvalidSseJson;
  return track_chat_chunk(tracker, *parsed);
}

}  // namespace

StreamProgress ChatStreamTracker::progress() const {
  StreamProgress out;
  out.observed_choices = choices.size();
  out.finished_choices = static_cast<std::uint64_t>(
      std::ranges::count_if(choices, [](const auto& entry) { return entry.second.finished; }));
  out.done = done_seen;
  // Cut events are erased at the end of every drain, so this counts only the unfinished event.
  out.pending_bytes = sse_buffer.size();
  out.provider_error = error_seen;
  return out;
}

ChatStreamTracker new_chat_stream_tracker() { return ChatStreamTracker{}; }

std::string event_data(std::string_view text) {
  return platform::sse_frames::extract_payload(text, platform::sse_frames::LineEnds::kCrOrLf);
}

SseDrain drain_sse_events(ChatStreamTracker& tracker, bool at_end, bool chat_mode) {
  SseEvents events;
  std::string& buffer = tracker.sse_buffer;
  // The cut bytes are erased once per drain rather than once per event, and every return path
  // calls release_consumed, so no cut event stays in the buffer.
  std::size_t consumed = 0;  // bytes of cut events, erased from the front once at the end
  auto release_consumed = [&] {
    buffer.erase(0, consumed);
    consumed = 0;
  };

  while (true) {
    std::size_t bom_skip = 0;
    // Before the first event the byte-order mark may still be arriving. Until three bytes (or a
    // byte that cannot begin the mark) are in, the scan is not kept: the next feed starts over,
    // which costs at most three bytes.
    bool resume_kept = true;
    if (!tracker.started) {
      const std::string_view pending(buffer.data() + consumed, buffer.size() - consumed);
      // Fewer than three bytes that could still grow into the mark leave the question open.
      // Example: a buffer holding only "\xEF\xBB" keeps no resume point.
      if (pending.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(pending)) {
        resume_kept = false;
      } else if (pending.starts_with(kByteOrderMark)) {
        bom_skip = kByteOrderMark.size();
      }
    }
    std::size_t from = consumed + bom_skip;
    bool from_line_start = true;
    // The saved resume point is used only by the first scan of a drain, and only when it lies past
    // the start. After an event is cut, the next scan starts fresh at that event's end.
    if (consumed == 0 && tracker.scan_resume > from) {
      from = std::min(tracker.scan_resume, buffer.size());
      from_line_start = tracker.scan_resume_at_line_start;
    }

    const EventScan scan = scan_for_event_end(buffer, from, from_line_start, at_end);
    if (!scan.event_end) {
      // The resume point is kept relative to the buffer as it stands after the cut events go.
      tracker.scan_resume = resume_kept ? scan.resume - consumed : 0;
      tracker.scan_resume_at_line_start = resume_kept ? scan.resume_at_line_start : true;
      release_consumed();
      // Because the cut events are already gone, the cap applies to the unfinished event alone.
      if (buffer.size() > platform::kMaxPendingSseBytes)
        return SseDrain{std::move(events), FailureCode::kSseEventTooLarge};
      return SseDrain{std::move(events), std::nullopt};
    }
    const std::size_t event_begin = consumed;
    const std::size_t event_end = *scan.event_end;
    // consumed moves past the event before its UTF-8 check, so a bad event is erased along with
    // the good ones.
    consumed = event_end;
    tracker.scan_resume = 0;
    tracker.scan_resume_at_line_start = true;
    const std::string_view event(buffer.data() + event_begin, event_end - event_begin);

    if (!platform::is_valid_utf8(event)) {
      release_consumed();
      return SseDrain{std::move(events), FailureCode::kInvalidSseUtf8};
    }
    // started is set only after a valid event, so until then every drain looks for the mark again.
    tracker.started = true;

    if (chat_mode) {
      // Only the data check skips the mark; the forwarded event keeps its bytes unchanged.
      const std::string data = event_data(event.substr(bom_skip));
      if (auto code = check_chat_event(tracker, data)) {
        release_consumed();
        return SseDrain{std::move(events), *code};
      }
    }
    events.emplace_back(event);
  }
}

namespace {

SseResult all_or_failure(SseDrain drained) {
  // A failure drops the events cut in the same drain.
  if (drained.failure) return std::unexpected(*drained.failure);
  return std::move(drained.events);
}

// The shared end: move blank leftovers out as a last piece, refuse anything else.
SseResult finish_with_tail(ChatStreamTracker& tracker, SseEvents events) {
  // Leftover bytes other than blank and comment lines mean the stream was cut mid-event. A blank
  // leftover goes out as a last piece, and since the buffer is then empty the resume point is
  // reset.
  if (!sse_tail_is_blank(tracker.sse_buffer)) {
    return std::unexpected(FailureCode::kIncompleteCompletion);
  }
  if (!tracker.sse_buffer.empty()) {
    events.push_back(std::exchange(tracker.sse_buffer, std::string()));
    tracker.scan_resume = 0;
    tracker.scan_resume_at_line_start = true;
  }
  return events;
}

}  // namespace

SseResult feed_sse_bytes(ChatStreamTracker& tracker, std::string_view bytes) {
  tracker.sse_buffer.append(bytes);
  return all_or_failure(drain_sse_events(tracker, false, true));
}

SseResult finish_raw_sse(ChatStreamTracker& tracker) {
  auto events = all_or_failure(drain_sse_events(tracker, true, false));
  if (!events) return events;
  return finish_with_tail(tracker, std::move(*events));
}

SseResult finish_chat_sse(ChatStreamTracker& tracker) {
  auto events = all_or_failure(drain_sse_events(tracker, true, true));
  if (!events) return events;
  // This runs after the final drain, so chunks in the last events count. A seen provider error
  // excuses unfinished choices.
  if (!tracker.error_seen && !all_choices_finished(tracker)) {
    return std::unexpected(FailureCode::kIncompleteCompletion);
  }
  return finish_with_tail(tracker, std::move(*events));
}

std::optional<FailureCode> track_chat_chunk(ChatStreamTracker& tracker, const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // Usage is merged before the error check, so usage carried by an error chunk is kept. Choices in
  // an error chunk are not tracked.
  if (const auto usage = value.find("usage"); usage != value.end() && usage->is_object()) {
    merge_usage(tracker.usage, *usage);
  }
  if (const auto error = value.find("error"); error != value.end() && !error->is_null()) {
    tracker.error_seen = true;
    return std::nullopt;
  }
  const auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array()) return std::nullopt;
  for (const Json& element : *choices) {
    // The first reasoning-only choice stops the chunk, and the choices after it go untracked.
    if (auto code = track_choice(tracker, element)) return code;
  }
  return std::nullopt;
}

bool any_choice_reasoned(const ChatStreamTracker& tracker) {
  return std::ranges::any_of(tracker.choices,
                             [](const auto& entry) { return entry.second.reasoning_seen; });
}

bool sse_tail_is_blank(std::string_view bytes) {
  if (!platform::is_valid_utf8(bytes)) return false;
  std::size_t pos = 0;
  // Every CR and LF splits a piece, so a CRLF pair leaves an empty piece that passes. The loop
  // also checks the piece after the last terminator, and empty input gives true. A piece starting
  // with ':' is a comment whatever follows.
  while (pos <= bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view piece = bytes.substr(pos, end - pos);
    if (!piece.starts_with(':') && !platform::trim_unicode_whitespace(piece).empty()) return false;
    pos = end + 1;
  }
  return true;
}

// Example: target {"a":1,"d":{"x":1}} merged with source {"a":null,"d":{"y":2}} gives
// {"a":1,"d":{"x":1,"y":2}}. A non-object source only turns the target into an object.
void merge_usage(Json& target, const Json& source) {
  if (!target.is_object()) target = Json::object();
  if (!source.is_object()) return;
  for (const auto& [key, value] : source.items()) {
    if (value.is_null()) continue;
    if (value.is_object()) {
      merge_usage(target[key], value);
    } else {
      target[key] = value;
    }
  }
}

}  // namespace pellorin::completion
