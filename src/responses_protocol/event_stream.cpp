#include "responses_protocol/event_stream.hpp"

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
  event["error_details"] = {{"completion_state", "unknown"}, {"retryable", false}};
  return event;
}

}  // namespace

void FrameOutbox::assign_one(std::string frame) {
  frames_.clear();
  frames_.push_back(std::move(frame));
  next_ = 0;
}

ResponsesEventStream::ResponsesEventStream(std::string model, ToolWireMap tool_names,
                                           platform::ReplyStreamPtr inner,
                                           std::optional<ReplayKey> replay_key)
    : model_(std::move(model)),
      tool_names_(std::move(tool_names)),
      replay_key_(std::move(replay_key)),
      inner_(std::move(inner)) {}

StreamStep ResponsesEventStream::next(platform::MonotonicTime deadline) {
  for (;;) {
    if (auto frame = outbox_.take()) return StreamStep::chunk(std::move(*frame));
    switch (state_) {
      case State::kNotStarted:
        writer_.emplace(std::move(model_), std::move(tool_names_), std::move(replay_key_));
        state_ = State::kStreaming;
        continue;
      case State::kStreaming: {
        StreamStep item = inner_->next(deadline);
        if (item.kind == StreamStep::Kind::kPending) return item;
        handle_item(std::move(item));
        continue;
      }
      case State::kFinished:
        return StreamStep::end();
    }
  }
}

void ResponsesEventStream::handle_item(StreamStep item) {
  switch (item.kind) {
    case StreamStep::Kind::kChunk: {
      auto frames = chat_chunk_to_response_events(*writer_, item.bytes);
      if (!frames) {
        end_with_error(frames.error());
        return;
      }
      outbox_.assign(std::move(*frames));
      return;
    }
    case StreamStep::Kind::kError:
      end_with_error(std::string(kStreamInterruptedPrefix) + item.error_text);
      return;
    case StreamStep::Kind::kEnd:
      handle_inner_end();
      return;
    case StreamStep::Kind::kPending:
      return;
  }
}

void ResponsesEventStream::handle_inner_end() {
  if (!platform::sse_frames::is_blank(writer_->sse_buffer)) {
    end_with_error("Stream ended inside an SSE frame");
  } else if (!writer_->terminal) {
    end_with_error("Chat stream ended without [DONE]");
  } else {
    end_with({});
  }
}

void ResponsesEventStream::end_with_error(std::string_view message) {
  end_with({frame_sequenced_event(*writer_, stream_error_event(message))});
}

void ResponsesEventStream::end_with(EventFrames frames) {
  outbox_.assign(std::move(frames));
  writer_.reset();
  inner_.reset();
  state_ = State::kFinished;
}

StreamStep ErrorOnceStream::next(platform::MonotonicTime) {
  if (delivered_) return StreamStep::end();
  delivered_ = true;
  return StreamStep::error(std::move(error_text_));
}

}  // namespace pellorin::responses_protocol
