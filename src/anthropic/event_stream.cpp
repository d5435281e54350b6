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
      if (outbox_.empty() && state_ == State::kStreaming) start_wait();
      return StreamStep::chunk(std::move(*frame));
    }
    switch (state_) {
      case State::kNotStarted:
        writer_.emplace(std::move(model_), local_thinking_, std::move(replay_key_));
        state_ = State::kStreaming;
        start_wait();
        continue;
      case State::kStreaming:
        if (!wait_for_item(deadline)) return StreamStep::pending();
        // A chunk that completed no event still ends this wait.
        if (outbox_.empty() && state_ == State::kStreaming) start_wait();
        continue;
      case State::kFinished:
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
  switch (item.kind) {
    case StreamStep::Kind::kChunk: {
      auto frames = feed_chat_stream_bytes(*writer_, item.bytes);
      if (!frames) {
        end_with_error(frames.error());
        return;
      }
      outbox_.assign(std::move(*frames));
      return;
    }
    case StreamStep::Kind::kError:
      end_with_error(std::string(responses_protocol::kStreamInterruptedPrefix) + item.error_text);
      return;
    case StreamStep::Kind::kEnd:
      handle_inner_end();
      return;
    case StreamStep::Kind::kPending:
      return;
  }
}

// The end check counts only space, tab, LF and CR as blank (finish_messages_stream_at_eof also
// allows form feed), so a form feed left over is half an event.
void AnthropicEventStream::handle_inner_end() {
  if (!platform::sse_frames::is_blank(writer_->pending)) {
    end_with_error("Provider stream ended within an SSE event");
    return;
  }
  if (writer_->finished) {
    end_with({});
    return;
  }
  auto frames = finish_messages_stream(*writer_);
  if (!frames) {
    end_with_error(frames.error());
    return;
  }
  end_with(std::move(*frames));
}

void AnthropicEventStream::end_with_error(std::string_view message) {
  end_with({stream_error_event(message)});
}

void AnthropicEventStream::end_with(Frames frames) {
  outbox_.assign(std::move(frames));
  writer_.reset();
  inner_.reset();
  held_.reset();
  state_ = State::kFinished;
}

}  // namespace pellorin::anthropic
