/*
 * Adapts an inner chat stream into a stream of Responses events. next is a pull loop. It hands out
 * queued frames from outbox_ first. Then, by state, it creates the writer on the first call,
 * passes inner steps to handle_item, drains the inner body after a terminal event, and finally
 * reports the end. handle_item gives each step to forward_inner_item, with callbacks that turn
 * chunks, the inner end and errors into frames, and adopts the frames and next state it returns.
 * ErrorOnceStream yields a single error and then ends.
 */
#include "responses_protocol/event_stream.hpp"

#include "failure/error_reply.hpp"
#include "platform/json.hpp"
#include "platform/sse_frames.hpp"
#include "responses_protocol/event_frame.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::Json;
using platform::StreamStep;

// The stream's own last event. Nothing is known of the completion, and the request must not be
// sent again: the provider may have run it.
Json stream_error_event(std::string_view message) {
  Json event = Json::object();
  event["type"] = "error";
  event["code"] = "protocol_error";
  event["message"] = message;
  event["param"] = nullptr;
  event["error_details"] = main::no_retry_details(main::CompletionState::kUnknown);
  return event;
}

}  // namespace

// These values wait here until the first next call moves them into the writer.
ResponsesEventStream::ResponsesEventStream(std::string model, ToolWireMap tool_names,
                                           platform::ReplyStreamPtr inner,
                                           std::optional<ReplayKey> replay_key)
    : model_(std::move(model)),
      tool_names_(std::move(tool_names)),
      replay_key_(std::move(replay_key)),
      inner_(std::move(inner)) {}

StreamStep ResponsesEventStream::next(platform::MonotonicTime deadline) {
  for (;;) {
    // Every frame queued from one inner step is sent before the state is looked at or the inner
    // stream read again.
    if (auto frame = outbox_.take()) return StreamStep::chunk(std::move(*frame));
    switch (state_) {
      case AdapterStreamState::kNotStarted:
        // model_, tool_names_ and replay_key_ are moved-from after this and must not be read
        // again.
        writer_.emplace(std::move(model_), std::move(tool_names_), std::move(replay_key_));
        state_ = AdapterStreamState::kStreaming;
        continue;
      case AdapterStreamState::kStreaming: {
        StreamStep item = inner_->next(deadline);
        // Pending passes straight to the caller, who calls again later. The outbox is empty at
        // this point.
        if (item.kind == StreamStep::Kind::kPending) return item;
        handle_item(std::move(item));
        continue;
      }
      case AdapterStreamState::kDraining:
        // Leftover inner chunks are read and discarded. Pending means not yet done.
        if (!drain_inner_body(*inner_, deadline)) return StreamStep::pending();
        inner_.reset();
        state_ = AdapterStreamState::kFinished;
        continue;
      case AdapterStreamState::kFinished:
        return StreamStep::end();
    }
  }
}

void ResponsesEventStream::handle_item(StreamStep item) {
  ForwardedItem forwarded = forward_inner_item(
      std::move(item),
      [&](std::string_view bytes) { return chat_chunk_to_response_events(*writer_, bytes); },
      [&] { return end_frames(); }, [&](std::string_view message) { return error_frame(message); },
      [&] { return writer_->terminal; });
  // Reached only after outbox_.take() returned nothing, so assigning drops no unsent frame.
  outbox_.assign(std::move(forwarded.frames));
  state_ = forwarded.next;
  if (state_ == AdapterStreamState::kStreaming) return;
  // The callbacks that need writer_ run only inside forward_inner_item, so the writer can go once
  // streaming stops.
  writer_.reset();
  if (state_ == AdapterStreamState::kFinished) inner_.reset();
}

// A writer that became terminal has already sent the stream into draining, so the inner body
// ends here only before the reply's last event.
EventFrames ResponsesEventStream::end_frames() {
  // Leftover non-blank buffered bytes mean the inner body stopped partway through a frame.
  if (!platform::sse_frames::is_blank(writer_->sse_buffer)) {
    return {error_frame("Stream ended inside an SSE frame")};
  }
  return {error_frame("Chat stream ended without [DONE]")};
}

std::string ResponsesEventStream::error_frame(std::string_view message) {
  return frame_sequenced_event(*writer_, stream_error_event(message));
}

bool drain_inner_body(platform::ReplyStream& inner, platform::MonotonicTime deadline) {
  for (;;) {
    switch (inner.next(deadline).kind) {
      case StreamStep::Kind::kChunk:
        continue;
      case StreamStep::Kind::kPending:
        return false;
      case StreamStep::Kind::kEnd:
      case StreamStep::Kind::kError:
        // An inner end or error both count as fully drained.
        return true;
    }
  }
}

StreamStep ErrorOnceStream::next(platform::MonotonicTime) {
  // error_text_ was moved out on the first call, so every later call just ends.
  if (delivered_) return StreamStep::end();
  delivered_ = true;
  return StreamStep::error(std::move(error_text_));
}

}  // namespace pellorin::responses_protocol
