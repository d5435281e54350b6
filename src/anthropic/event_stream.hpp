// The reply body a Messages client receives when it asked for a stream: the Anthropic Messages
// events made on the fly from the router's chat-completions stream (normally the relay stream),
// pulled one item at a time on the server's pulls, with no thread of its own.
//
// While the provider is silent the client gets a "ping" event every 30 seconds, so neither it nor
// a proxy between gives up on a model that thinks for long. The timer is armed afresh for every
// wait, so a provider that delivers at least every 30 seconds never causes a ping.
//
// A stream that breaks ends with exactly one "error" event and then a normal end, never with a
// body error of its own: the client sees a complete reply whose last event says what went wrong
// and that the completion is unknown.
//
// After message_stop or the error event the client gets nothing more, pings included, while the
// inner body is pulled to its end so that the relay under it records the attempt by its own rules
// (see responses_protocol/event_stream.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "anthropic/stream_writer.hpp"
#include "platform/clock.hpp"
#include "platform/http_types.hpp"
#include "responses_protocol/event_stream.hpp"
#include "responses_protocol/replay_envelope.hpp"

namespace pellorin::anthropic {

inline constexpr std::chrono::seconds kPingInterval{30};

// What the ping timer runs on. Tests move the clock by hand and fix the tie-break.
struct PingTimer {
  // Its monotonic time must be the timeline of the deadlines the stream is pulled with: the
  // earlier of a pull's deadline and the ping's is what the inner body is given.
  const platform::Clock* clock = &platform::system_clock();
  // Whether the ping goes first when it falls due in the same pull as an inner item. Empty means
  // a fair coin, tossed for each such pull.
  std::function<bool()> ping_first;
};

class AnthropicEventStream final : public platform::ReplyStream {
 public:
  // The writer is made on the first pull from the model (reported in message_start), the local
  // thinking flag and the replay key (which turns local thinking on by itself).
  AnthropicEventStream(std::string model, platform::ReplyStreamPtr inner, bool local_thinking,
                       std::optional<responses_protocol::ReplayKey> replay_key,
                       PingTimer timer = {});

  platform::StreamStep next(platform::MonotonicTime deadline) override;

 private:
  void start_wait();
  // Waits for the inner item or the ping until `deadline`; false when neither came.
  bool wait_for_item(platform::MonotonicTime deadline);
  bool ping_wins_tie();
  void handle_item(platform::StreamStep item);
  Frames end_frames();

  responses_protocol::AdapterStreamState state_ =
      responses_protocol::AdapterStreamState::kNotStarted;
  std::string model_;
  bool local_thinking_;
  std::optional<responses_protocol::ReplayKey> replay_key_;
  platform::ReplyStreamPtr inner_;
  PingTimer timer_;
  std::optional<AnthropicStreamWriter> writer_;
  platform::MonotonicTime ping_due_{};
  // An inner item that arrived with the ping due and lost the toss: it opens the next wait.
  std::optional<platform::StreamStep> held_;
  responses_protocol::FrameOutbox outbox_;
};

}  // namespace pellorin::anthropic
