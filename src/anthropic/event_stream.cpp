#include "anthropic/event_stream.hpp"

#include <algorithm>
#include <random>
#include <utility>

#include "anthropic/error_body.hpp"
#include "anthropic/stream_finish.hpp"
#include "platform/json.hpp"
#include "platform/sse_frames.hpp"
#include "responses_protocol/event_frame.hpp"

namespace pellorin::anthropic {
namespace {

using platform::StreamStep;
using responses_protocol::AdapterStreamState;

const std::string& ping_frame() {
  static const std::string frame =
      responses_protocol::sse_event_frame("ping", platform::Json{{"type", "ping"}});
  return frame;
}

bool toss_fair_coin() {
  // Any fair choice will do; the generator only has to differ between threads.
  thread_local std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  return std::bernoulli_distribution(0.5)(generator);
}

}  // namespace

AnthropicEventStream::AnthropicEventStream(std::string model, platform::ReplyStreamPtr inner,
                                           bool local_thinking,
                                           std::optional<responses_protocol::ReplayKey> replay_key,
                                           PingTimer timer)
    : model_(std::move(model)),
      local_thinking_(local_thinking),
      replay_key_(std::move(replay_key)),
      inner_(std::move(inner)),
      timer_(std::move(timer)) {}

StreamStep AnthropicEventStream::next(platform::MonotonicTime deadline) {
  for (;;) {
    if (auto frame = outbox_.take()) {
      // The next wait starts once the last frame of the previous item or ping is out.
      if (outbox_.empty() && state_ == AdapterStreamState::kStreaming) start_wait();
      return StreamStep::chunk(std::move(*frame));
    }
    switch (state_) {
      case AdapterStreamState::kNotStarted:
        writer_.emplace(std::move(model_), local_thinking_, std::move(replay_key_));
        state_ = AdapterStreamState::kStreaming;
        start_wait();
        continue;
      case AdapterStreamState::kStreaming:
        if (!wait_for_item(deadline)) return StreamStep::pending();
        // A chunk that completed no event still ends this wait.
        if (outbox_.empty() && state_ == AdapterStreamState::kStreaming) start_wait();
        continue;
      case AdapterStreamState::kDraining:
        // No ping either: the client has its last event, and the wait is the server's alone.
        if (!responses_protocol::drain_inner_body(*inner_, deadline)) return StreamStep::pending();
        inner_.reset();
        state_ = AdapterStreamState::kFinished;
        continue;
      case AdapterStreamState::kFinished:
        return StreamStep::end();
    }
  }
}

void AnthropicEventStream::start_wait() {
  ping_due_ = timer_.clock->monotonic_now() + kPingInterval;
}

bool AnthropicEventStream::wait_for_item(platform::MonotonicTime deadline) {
  StreamStep item;
  if (held_) {
    item = std::move(*held_);
    held_.reset();
  } else {
    item = inner_->next(std::min(deadline, ping_due_));
  }
  const bool ping_due = timer_.clock->monotonic_now() >= ping_due_;
  if (item.kind == StreamStep::Kind::kPending) {
    if (!ping_due) return false;
    outbox_.assign_one(ping_frame());
    return true;
  }
  if (ping_due && ping_wins_tie()) {
    held_ = std::move(item);
    outbox_.assign_one(ping_frame());
    return true;
  }
  handle_item(std::move(item));
  return true;
}

bool AnthropicEventStream::ping_wins_tie() {
  return timer_.ping_first ? timer_.ping_first() : toss_fair_coin();
}

void AnthropicEventStream::handle_item(StreamStep item) {
  responses_protocol::ForwardedItem forwarded = responses_protocol::forward_inner_item(
      std::move(item),
      [&](std::string_view bytes) { return feed_chat_stream_bytes(*writer_, bytes); },
      [&] { return end_frames(); }, stream_error_event, [&] { return writer_->finished; });
  outbox_.assign(std::move(forwarded.frames));
  state_ = forwarded.next;
  if (state_ == AdapterStreamState::kStreaming) return;
  writer_.reset();
  if (state_ == AdapterStreamState::kFinished) inner_.reset();
}

// The end check counts only space, tab, LF and CR as blank (finish_messages_stream_at_eof also
// allows form feed), so a form feed left over is half an event. A writer that converted "[DONE]"
// has already sent the stream into draining, so it is never finished here.
Frames AnthropicEventStream::end_frames() {
  if (!platform::sse_frames::is_blank(writer_->pending)) {
    return {stream_error_event("Provider stream ended within an SSE event")};
  }
  auto frames = finish_messages_stream(*writer_);
  if (!frames) return {stream_error_event(frames.error())};
  return std::move(*frames);
}

}  // namespace pellorin::anthropic
