#include "main/relay/relay_stream.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include "failure/error_reply.hpp"
#include "failure/redaction.hpp"
#include "main/observe/provider_observations.hpp"
#include "main/relay/stream_error_details.hpp"
#include "main/state/last_provider_error.hpp"
#include "platform/sse_frames.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::main {
namespace {

using platform::Json;
using platform::StreamStep;

constexpr std::string_view kInterruptedText = "Provider stream interrupted; completion unknown";
constexpr std::string_view kNativeUnterminatedText =
    "Native provider stream ended without a terminal event; completion unknown";
constexpr std::string_view kRejectedEventMessage =
    "Provider returned an invalid or reasoning-only completion; no automatic resubmission.";
constexpr std::string_view kUnfinishedMessage =
    "Provider stream ended without a complete finish event; no automatic resubmission.";

RelayStream::Mode mode_for(const RelayInputs& inputs) {
  if (inputs.chat_stream) return RelayStream::Mode::kConvertedChat;
  if (inputs.native_kind) return RelayStream::Mode::kNative;
  return RelayStream::Mode::kPlain;
}

// "data: " + {"error": {...}, "error_details": ...} + a blank line: how a converted stream that
// already began tells its client that the completion failed.
std::string failure_frame(FailureCode code, std::string_view message, Json details) {
  const Json body{
      {"error", {{"code", failure_code_name(code)}, {"message", message}, {"type", "api_error"}}},
      {"error_details", std::move(details)}};
  return platform::sse_frames::json_data_frame(body);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A failure the provider reports in an event may quote the key back: the string values of its
// data are redacted where they stand, and the event keeps every other byte it came with. Any other
// event goes out as it came, whatever a short key matches in it. Two byte tests keep the parse
// for the few events that may be both a failure and hold the key.
std::string redacted_failure_event(std::string event, std::string_view credential) {
  if (!may_report_failure(event) || !find_credential(event, credential)) return event;
  std::string_view frame = event;
  if (frame.starts_with(kByteOrderMark)) frame.remove_prefix(kByteOrderMark.size());
  std::vector<std::string_view> lines;
  std::string data;
  platform::sse_frames::for_each_payload_line(frame, platform::sse_frames::LineEnds::kCrOrLf,
                                              [&](std::string_view line) {
                                                if (!lines.empty()) data.push_back('\n');
                                                data.append(line);
                                                lines.push_back(line);
                                              });
  const auto value = platform::parse_json(data);
  if (!value || !reports_failure(*value)) return event;
  const auto redacted = redact_string_values(data, credential);
  if (!redacted) return event;
  // The redaction leaves every line end where it was: each data line takes its own piece back.
  std::string out;
  std::size_t copied = 0;
  std::size_t piece = 0;
  for (const std::string_view line : lines) {
    const auto at = static_cast<std::size_t>(line.data() - event.data());
    const std::size_t piece_end = std::min(redacted->find('\n', piece), redacted->size());
    out.append(event, copied, at - copied).append(*redacted, piece, piece_end - piece);
    copied = at + line.size();
    piece = piece_end + 1;
  }
  return out.append(event, copied);
}

}  // namespace

// What the relay builds on its first pull and drops when it finishes.
struct RelayStream::Working {
  completion::ChatStreamTracker tracker;
  std::optional<provider_protocols::ProviderStreamDecoder> decoder;  // converted chat only
  std::optional<native_wire::NativeReplyTracker> native;             // native only
  // A read that finished the reply and then broke: its failure ends the stream once the reply's
  // frames are out.
  std::optional<std::string> failure_after_decoded;
  platform::MonotonicTime stream_started{};
  platform::MonotonicTime last_data{};
};

RelayStream::RelayStream(RelayInputs inputs)
    : mode_(mode_for(inputs)), inputs_(std::move(inputs)) {}

RelayStream::RelayStream(RelayStream&&) noexcept = default;

RelayStream::~RelayStream() {
  // A moved-from stream has no working state, and a finished one has let it go.
  if (working_ && inputs_ && phase_ != Phase::kFinished) close_by_providers_end();
}

// The client went away before the upstream ended. Once the provider said how the completion ended
// (its terminal marker, or an error in the stream), the client may well have had its last event
// and left with it: the record is closed by what the provider said, not as a cancel. Before that,
// the record is left open, for the hold to close as canceled when it goes.
void RelayStream::close_by_providers_end() {
  const Working& working = *working_;
  const bool terminal_seen = working.native ? working.native->completed : working.tracker.done_seen;
  if (provider_error_seen()) {
    telemetry::fail_attempt(inputs_->hold, FailureCode::kProviderError, CompletionState::kFailed);
  } else if (terminal_seen) {
    phase_ = Phase::kSettling;
    settle_outcome();
  }
}

void RelayStream::start() {
  working_ = std::make_unique<Working>();
  Working& working = *working_;
  working.tracker = completion::new_chat_stream_tracker();
  const RelayInputs& inputs = *inputs_;
  if (mode_ == Mode::kConvertedChat) {
    working.decoder = provider_protocols::new_stream_decoder(inputs.protocol, inputs.model,
                                                             inputs.dialect, *inputs.clock);
  } else if (mode_ == Mode::kNative) {
    working.native = native_wire::new_native_tracker(*inputs.native_kind);
  }
  working.stream_started = inputs.clock->monotonic_now();
  working.last_data = working.stream_started;
  phase_ = Phase::kReading;
}

bool RelayStream::read_upstream(platform::MonotonicTime deadline) {
  auto step = inputs_->upstream->next(deadline);
  if (!step) {
    handle_transport_failure(step.error());
    return true;
  }
  switch (step->kind) {
    case StreamStep::Kind::kPending:
      return false;
    case StreamStep::Kind::kChunk:
      handle_chunk(std::move(step->bytes));
      return true;
    case StreamStep::Kind::kEnd:
      handle_upstream_end();
      return true;
    case StreamStep::Kind::kError:
      // A body that breaks while a piece is being pulled counts as a decoding failure.
      handle_transport_failure(
          {platform::TransportErrorKind::kDecode, std::move(step->error_text), false});
      return true;
  }
  return true;
}

void RelayStream::handle_chunk(std::string bytes) {
  RelayInputs& inputs = *inputs_;
  working_->last_data = inputs.clock->monotonic_now();
  if (inputs.hold.guard) telemetry::record_stream_chunk(*inputs.hold.guard, bytes.size());
  if (inputs.hold.counters) {
    inputs.hold.counters->stream_bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
  }
  switch (mode_) {
    case Mode::kConvertedChat: {
      auto fed = provider_protocols::decode_stream_bytes(*working_->decoder, bytes);
      if (fed.failure) fed.failure = decoder_words(std::move(*fed.failure));
      if (fed.failure && fed.events.empty()) {
        fail_with_body_error(FailureCode::kStreamProtocolError, CompletionState::kUnknown,
                             std::move(*fed.failure));
        return;
      }
      decoded_.assign(std::move(fed.events));
      working_->failure_after_decoded = std::move(fed.failure);
      return;
    }
    case Mode::kNative:
      handle_native_chunk(std::move(bytes));
      return;
    case Mode::kPlain:
      if (!bytes.empty()) released_.assign_one(std::move(bytes));
      return;
  }
}

void RelayStream::handle_native_chunk(std::string bytes) {
  native_wire::NativeReplyTracker& native = *working_->native;
  native.sse.sse_buffer.append(bytes);
  auto drained = completion::drain_sse_events(native.sse, /*at_end=*/false, /*chat_mode=*/false);
  // A chunk that fails its check never reaches the client, nor do the events of its read unless
  // the reply was complete before it. A framing fault is the same: the events cut before it are
  // checked, and when they finish the reply they go out before the fault ends the stream.
  auto checked = native_wire::check_native_read(native, std::move(drained.events));
  if (!checked.failure && drained.failure) {
    checked =
        platform::failed_read(std::move(checked.events),
                              std::string(failure_code_name(*drained.failure)), native.completed);
  }
  telemetry::InFlightRequest& hold = inputs_->hold;
  const bool forwarded = !checked.failure || !checked.events.empty();
  if (forwarded && hold.guard && !native.usage.is_null()) {
    telemetry::set_usage_tokens(*hold.guard, native_wire::chat_usage_from_native(native));
  }
  release_events(std::move(checked.events));
  if (checked.failure) {
    fail_with_body_error(FailureCode::kStreamProtocolError, CompletionState::kUnknown,
                         std::move(*checked.failure));
  }
}

// Passes one converted frame through the chat tracker; what it releases goes out next.
void RelayStream::track_frame(const std::string& frame) {
  completion::ChatStreamTracker& tracker = working_->tracker;
  tracker.sse_buffer.append(frame);
  // One frame is one event: a fault leaves nothing before it to deliver.
  auto drained = completion::drain_sse_events(tracker, /*at_end=*/false, /*chat_mode=*/true);
  note_tracker_progress();
  if (!drained.failure) {
    release_events(std::move(drained.events));
    return;
  }
  const FailureCode code = *drained.failure;
  if (phase_ == Phase::kEnding) {
    // The decoder's own closing texts should always pass; when one does not, the stream is
    // broken in a way no frame can describe.
    fail_with_body_error(FailureCode::kStreamProtocolError, CompletionState::kUnknown,
                         std::string(failure_code_name(code)));
    return;
  }
  telemetry::fail_attempt(inputs_->hold, code, CompletionState::kFailed);
  send_failure_frame(code, CompletionState::kFailed, kRejectedEventMessage);
}

void RelayStream::note_tracker_progress() {
  telemetry::InFlightRequest& hold = inputs_->hold;
  if (!hold.guard) return;
  telemetry::AttemptGuard& guard = *hold.guard;
  const completion::ChatStreamTracker& tracker = working_->tracker;
  if (!tracker.usage.is_null()) telemetry::set_usage_tokens(guard, tracker.usage);
  const telemetry::AttemptRecord* record = guard.open_record();
  if (record == nullptr || record->streaming != true) return;
  // Both marks are set once; looking at the choices again after that would be wasted work.
  const bool new_output = tracker.output_seen && !record->first_output_ms;
  const bool new_reasoning =
      !record->first_reasoning_ms && completion::any_choice_reasoned(tracker);
  if (new_output || new_reasoning) {
    telemetry::mark_first_output(guard, tracker.output_seen, new_reasoning);
  }
}

void RelayStream::handle_transport_failure(const platform::TransportError& error) {
  if (error.cancelled) {
    // The client went away: not the provider's failure. Letting the hold go closes the record
    // as canceled, with the stage its milestones give, and counts it canceled once, unless the
    // provider had ended the completion already.
    body_error_ = error.message;
    close_by_providers_end();
    finish();
    return;
  }
  telemetry::InFlightRequest& hold = inputs_->hold;
  if (hold.guard) telemetry::set_transport_error(*hold.guard, error);
  fail_with_body_error(FailureCode::kStreamInterrupted, CompletionState::kUnknown,
                       std::string(kInterruptedText));
}

void RelayStream::handle_upstream_end() {
  switch (mode_) {
    case Mode::kConvertedChat: {
      auto last = provider_protocols::finish_stream_decoder(*working_->decoder);
      if (!last) {
        fail_with_body_error(FailureCode::kStreamProtocolError, CompletionState::kUnknown,
                             decoder_words(std::move(last.error())));
        return;
      }
      decoded_.assign(std::move(*last));
      phase_ = Phase::kEnding;
      return;
    }
    case Mode::kNative:
      handle_native_end();
      return;
    case Mode::kPlain:
      phase_ = Phase::kSettling;
      return;
  }
}

void RelayStream::handle_native_end() {
  native_wire::NativeReplyTracker& native = *working_->native;
  std::optional<std::string> failure;
  auto last = completion::finish_raw_sse(native.sse);
  if (!last) {
    failure = std::string(failure_code_name(last.error()));
  } else if (auto checked = native_wire::check_native_events(native, *last); !checked) {
    failure = std::move(checked.error());
  } else if (!native.completed) {
    failure = std::string(kNativeUnterminatedText);
  }
  // The last events are not forwarded when they fail, as a chunk that fails is not.
  if (failure) {
    fail_with_body_error(FailureCode::kStreamProtocolError, CompletionState::kUnknown,
                         std::move(*failure));
    return;
  }
  working_->tracker.error_seen = native.error_seen;
  telemetry::InFlightRequest& hold = inputs_->hold;
  if (hold.guard && !native.usage.is_null()) {
    telemetry::set_usage_tokens(*hold.guard, native_wire::chat_usage_from_native(native));
  }
  release_events(std::move(*last));
  phase_ = Phase::kSettling;
}

void RelayStream::close_chat_tracker() {
  completion::ChatStreamTracker& tracker = working_->tracker;
  auto events = completion::finish_chat_sse(tracker);
  telemetry::InFlightRequest& hold = inputs_->hold;
  if (hold.guard) {
    if (!tracker.usage.is_null()) telemetry::set_usage_tokens(*hold.guard, tracker.usage);
    telemetry::mark_first_output(*hold.guard, tracker.output_seen,
                                 completion::any_choice_reasoned(tracker));
  }
  if (!events) {
    telemetry::fail_attempt(hold, events.error(), CompletionState::kUnknown);
    send_failure_frame(events.error(), CompletionState::kUnknown, kUnfinishedMessage);
    return;
  }
  release_events(std::move(*events));
  phase_ = Phase::kSettling;
}

bool RelayStream::provider_error_seen() const {
  return working_->native ? working_->native->error_seen : working_->tracker.error_seen;
}

// Converted events go out one per frame; a native stream's complete events go out together as
// one frame, the bytes they came in, so that no part of an event, nor of a key in a failure it
// reports, leaves before all of it was seen.
void RelayStream::release_events(completion::SseEvents events) {
  const std::string_view credential = inputs_->profile.credential.view();
  if (!credential.empty()) {
    for (std::string& event : events) event = redacted_failure_event(std::move(event), credential);
  }
  if (mode_ != Mode::kNative) {
    released_.assign(std::move(events));
    return;
  }
  std::string joined;
  for (const std::string& event : events) joined += event;
  if (!joined.empty()) released_.assign_one(std::move(joined));
}

void RelayStream::settle_outcome() {
  RelayInputs& inputs = *inputs_;
  if (working_->tracker.error_seen) {
    // The provider reported an error inside the stream: the client has it, but no completion
    // happened, so the model's health learns nothing from it.
    telemetry::fail_attempt(inputs.hold, FailureCode::kProviderError, CompletionState::kFailed);
    finish();
    return;
  }
  telemetry::finish_attempt_with_result(inputs.hold, /*success=*/true);
  record_provider_success(inputs.reply_instant, *inputs.state, inputs.profile, inputs.route_label,
                          inputs.operation, inputs.cancel, *inputs.clock);
  finish();
}

void RelayStream::send_failure_frame(FailureCode code, CompletionState state,
                                     std::string_view message) {
  RelayInputs& inputs = *inputs_;
  const Working& working = *working_;
  const platform::MonotonicTime now = inputs.clock->monotonic_now();
  Json details =
      build_stream_error_details(code, state, inputs.observation, working.tracker.progress(),
                                 now - working.stream_started, now - working.last_data);
  std::optional<Json> stamped;
  if (auto slot = inputs.state->last_provider_error.lock(inputs.cancel)) {
    stamped =
        stamp_recorded_at(std::move(details.get_ref<Json::object_t&>()), **slot, *inputs.clock);
  }
  // Without the slot the client is gone (its token fired): there is nobody left to tell.
  if (stamped) released_.assign_one(failure_frame(code, message, std::move(*stamped)));
  finish();
}

// A decoder's complaint may quote what the provider sent (the event or field it could not take,
// the provider's own error): the key is redacted from it before it becomes the body error.
std::string RelayStream::decoder_words(std::string text) const {
  const std::string_view credential = inputs_->profile.credential.view();
  return credential.empty() ? std::move(text) : redact_credential(text, credential);
}

void RelayStream::fail_with_body_error(FailureCode code, CompletionState state, std::string text) {
  telemetry::fail_attempt(inputs_->hold, code, state);
  body_error_ = std::move(text);
  finish();
}

// The record is closed by now (or dropping the hold closes it as canceled); the upstream body
// goes before the hold, so its connection is closed before the record is.
void RelayStream::finish() {
  decoded_.clear();
  working_.reset();
  inputs_.reset();
  phase_ = Phase::kFinished;
}

std::optional<RelayItem> relay_provider_stream(RelayStream& stream,
                                               platform::MonotonicTime deadline) {
  using Phase = RelayStream::Phase;
  for (;;) {
    if (auto text = stream.released_.take()) return RelayItem{false, std::move(*text)};
    switch (stream.phase_) {
      case Phase::kFinished:
        if (stream.body_error_) {
          RelayItem item{true, std::move(*stream.body_error_)};
          stream.body_error_.reset();
          return item;
        }
        return std::nullopt;
      case Phase::kNotStarted:
        stream.start();
        continue;
      case Phase::kReading:
        if (auto frame = stream.decoded_.take()) {
          stream.track_frame(*frame);
        } else if (auto& failure = stream.working_->failure_after_decoded) {
          stream.fail_with_body_error(FailureCode::kStreamProtocolError, CompletionState::kUnknown,
                                      std::move(*failure));
        } else if (!stream.read_upstream(deadline)) {
          return std::nullopt;
        }
        continue;
      case Phase::kEnding:
        if (auto frame = stream.decoded_.take()) {
          stream.track_frame(*frame);
        } else {
          stream.close_chat_tracker();
        }
        continue;
      case Phase::kSettling:
        stream.settle_outcome();
        continue;
    }
  }
}

StreamStep poll_relay_stream(RelayStream& stream, platform::MonotonicTime deadline) {
  auto item = relay_provider_stream(stream, deadline);
  if (!item) return stream.finished() ? StreamStep::end() : StreamStep::pending();
  if (item->is_error) return StreamStep::error(std::move(item->text));
  return StreamStep::chunk(std::move(item->text));
}

namespace {

class RelayBody final : public platform::ReplyStream {
 public:
  explicit RelayBody(RelayStream stream) : stream_(std::move(stream)) {}
  StreamStep next(platform::MonotonicTime deadline) override {
    return poll_relay_stream(stream_, deadline);
  }

 private:
  RelayStream stream_;
};

}  // namespace

platform::ReplyStreamPtr boxed_stream_body(RelayStream stream) {
  return std::make_unique<RelayBody>(std::move(stream));
}

}  // namespace pellorin::main
