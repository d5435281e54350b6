// The reply bodies a Responses client receives when its request went upstream as a chat request:
// the numbered Responses event stream made on the fly from the router's chat-completions stream,
// and the body that only reports a failure. Each pulls the router's reply body (normally the
// relay stream) one item at a time, on the server's pulls, with no thread of its own.
//
// A converted stream that breaks ends with exactly one "error" event and then a normal end, never
// with a body error of its own: the client sees a complete reply whose last event says what went
// wrong and that the completion is unknown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_types.hpp"
#include "responses_protocol/event_writer.hpp"
#include "responses_protocol/replay_envelope.hpp"
#include "responses_protocol/tool_wire_map.hpp"

namespace pellorin::responses_protocol {

// The text that prefixes an inner body's own error text in an adapter stream's error event.
inline constexpr std::string_view kStreamInterruptedPrefix = "Provider stream interrupted: ";

// Frames made from one inner item, handed out one per pull without copying. Both adapter streams
// forward a writer step's frames this way.
class FrameOutbox {
 public:
  void assign(std::vector<std::string> frames) {
    frames_ = std::move(frames);
    next_ = 0;
  }
  void assign_one(std::string frame);
  std::optional<std::string> take() {
    if (empty()) return std::nullopt;
    return std::move(frames_[next_++]);
  }
  bool empty() const { return next_ == frames_.size(); }

 private:
  std::vector<std::string> frames_;
  std::size_t next_ = 0;
};

// The Responses events of a streamed converted reply. The writer is made on the first pull from
// the inputs the adapter captured; a finished stream has dropped it and the inner body, and yields
// the end on every pull. There is no keep-alive: Responses clients wait as long as it takes.
class ResponsesEventStream final : public platform::ReplyStream {
 public:
  ResponsesEventStream(std::string model, ToolWireMap tool_names, platform::ReplyStreamPtr inner,
                       std::optional<ReplayKey> replay_key);

  platform::StreamStep next(platform::MonotonicTime deadline) override;

 private:
  enum class State {
    kNotStarted,
    kStreaming,  // pulling the inner body, forwarding each item's frames before the next pull
    kFinished,   // writer and inner body are gone; the last frames go out, then the end
  };

  void handle_item(platform::StreamStep item);
  void handle_inner_end();
  // Queues the stream's one error event, numbered by the writer, and ends.
  void end_with_error(std::string_view message);
  void end_with(EventFrames frames);

  State state_ = State::kNotStarted;
  std::string model_;
  ToolWireMap tool_names_;
  std::optional<ReplayKey> replay_key_;
  platform::ReplyStreamPtr inner_;
  std::optional<ResponsesEventWriter> writer_;
  FrameOutbox outbox_;
};

// A body that fails once with a stored error text and then ends: the adapter's answer when the
// router reply it was given could not be read.
class ErrorOnceStream final : public platform::ReplyStream {
 public:
  explicit ErrorOnceStream(std::string error_text) : error_text_(std::move(error_text)) {}

  platform::StreamStep next(platform::MonotonicTime deadline) override;

 private:
  std::string error_text_;
  bool delivered_ = false;
};

}  // namespace pellorin::responses_protocol
