// The reply bodies a Responses client receives when its request went upstream as a chat request:
// the numbered Responses event stream made on the fly from the router's chat-completions stream,
// and the body that only reports a failure. Each pulls the router's reply body (normally the
// relay stream) one item at a time, on the server's pulls, with no thread of its own.
//
// A converted stream that breaks ends with exactly one "error" event and then a normal end, never
// with a body error of its own: the client sees a complete reply whose last event says what went
// wrong and that the completion is unknown.
//
// Once the client's last event is out (the reply's closing events, or the one error event),
// nothing more reaches the client, whatever the inner body does next: an SDK that meets an error
// after a finished reply throws the finished reply away. The inner body is still pulled to its
// end, its items dropped, because the relay under it decides how the attempt is recorded only
// when it runs to its end; dropped early, it would record a client cancel.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_types.hpp"
#include "platform/text_queue.hpp"
#include "responses_protocol/event_writer.hpp"
#include "responses_protocol/replay_envelope.hpp"
#include "responses_protocol/tool_wire_map.hpp"

namespace pellorin::responses_protocol {

// The text that prefixes an inner body's own error text in an adapter stream's error event.
inline constexpr std::string_view kStreamInterruptedPrefix = "Provider stream interrupted: ";

// Frames made from one inner item, handed out one per pull without copying. Both adapter streams
// forward a writer step's frames this way.
using FrameOutbox = platform::TextQueue;

// Where an adapter stream rests between pulls.
enum class AdapterStreamState {
  kNotStarted,
  kStreaming,  // pulling the inner body, forwarding each item's frames before the next pull
  kDraining,   // the client's last event is out or going; the inner body is pulled to its end
               // and what it yields is dropped; the writer is gone
  kFinished,   // writer and inner body are gone; the last frames go out, then the end
};

// One inner item as an adapter stream forwards it: its frames, and where the stream goes after
// them. A data chunk goes through the writer (`feed`); a writer failure and an inner error become
// the stream's error frame (`error_frame`); the inner end gives the stream's last frames
// (`end_frames`). A chunk the writer took drains the inner body when the writer became terminal
// with it (`writer_terminal`, asked after the feed).
struct ForwardedItem {
  std::vector<std::string> frames;
  AdapterStreamState next = AdapterStreamState::kStreaming;
};

template <class Feed, class EndFrames, class ErrorFrame, class WriterTerminal>
ForwardedItem forward_inner_item(platform::StreamStep item, Feed&& feed, EndFrames&& end_frames,
                                 ErrorFrame&& error_frame, WriterTerminal&& writer_terminal) {
  switch (item.kind) {
    case platform::StreamStep::Kind::kChunk: {
      auto frames = feed(item.bytes);
      if (!frames) return {{error_frame(frames.error())}, AdapterStreamState::kDraining};
      return {std::move(*frames),
              writer_terminal() ? AdapterStreamState::kDraining : AdapterStreamState::kStreaming};
    }
    case platform::StreamStep::Kind::kError:
      return {{error_frame(std::string(kStreamInterruptedPrefix) + item.error_text)},
              AdapterStreamState::kFinished};
    case platform::StreamStep::Kind::kEnd:
      return {end_frames(), AdapterStreamState::kFinished};
    case platform::StreamStep::Kind::kPending:
      break;
  }
  return {};
}

// Pulls `inner` with `deadline` until it ends or breaks, dropping every chunk: true once it is
// over, false when it is silent at the deadline (the caller yields "pending" and drains on at its
// next pull).
bool drain_inner_body(platform::ReplyStream& inner, platform::MonotonicTime deadline);

// The Responses events of a streamed converted reply. The writer is made on the first pull from
// the inputs the adapter captured; a finished stream has dropped it and the inner body, and yields
// the end on every pull. There is no keep-alive: Responses clients wait as long as it takes.
class ResponsesEventStream final : public platform::ReplyStream {
 public:
  ResponsesEventStream(std::string model, ToolWireMap tool_names, platform::ReplyStreamPtr inner,
                       std::optional<ReplayKey> replay_key);

  platform::StreamStep next(platform::MonotonicTime deadline) override;

 private:
  void handle_item(platform::StreamStep item);
  EventFrames end_frames();
  // The stream's one error event, numbered by the writer.
  std::string error_frame(std::string_view message);

  AdapterStreamState state_ = AdapterStreamState::kNotStarted;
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
