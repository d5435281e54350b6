// Reply bodies scripted by a test, standing in for the relay stream under the adapter event
// streams, and a puller that reads a body the way the server frame does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http_types.hpp"

namespace pellorin::testing {

// Moves the test's clock when the script reaches it, then goes on to the next step.
struct AdvanceClock {
  std::chrono::nanoseconds by;
};

using ScriptStep = std::variant<platform::StreamStep, AdvanceClock>;

// Hands out its steps one per pull, in order; once they are spent it stays silent ("pending")
// for ever. Notes each pull's deadline, and whether it has been dropped.
class ScriptedReply final : public platform::ReplyStream {
 public:
  struct Trace {
    bool destroyed = false;
    std::size_t pulls = 0;
    std::optional<platform::MonotonicTime> last_deadline;
  };

  ScriptedReply(std::vector<ScriptStep> steps, platform::ManualClock* clock,
                std::shared_ptr<Trace> trace)
      : steps_(std::move(steps)), clock_(clock), trace_(std::move(trace)) {}
  ~ScriptedReply() override { trace_->destroyed = true; }

  platform::StreamStep next(platform::MonotonicTime deadline) override {
    ++trace_->pulls;
    trace_->last_deadline = deadline;
    while (next_ < steps_.size()) {
      ScriptStep& step = steps_[next_++];
      if (auto* advance = std::get_if<AdvanceClock>(&step)) {
        clock_->advance(advance->by);
        continue;
      }
      return std::move(std::get<platform::StreamStep>(step));
    }
    return platform::StreamStep::pending();
  }

 private:
  std::vector<ScriptStep> steps_;
  std::size_t next_ = 0;
  platform::ManualClock* clock_;
  std::shared_ptr<Trace> trace_;
};

// The chunks of `text`, `size` bytes each (the last one shorter), as script steps.
inline std::vector<ScriptStep> chunk_steps(std::string_view text, std::size_t size) {
  std::vector<ScriptStep> steps;
  for (std::size_t at = 0; at < text.size(); at += size) {
    steps.emplace_back(platform::StreamStep::chunk(std::string(text.substr(at, size))));
  }
  return steps;
}

// `head`, then `piece` bytes of `filler` per pull: an event that never ends, by default arriving
// as slowly as a network can deliver it. With `filler_bytes` the body ends after that many.
class EndlessEvent final : public platform::ReplyStream {
 public:
  EndlessEvent(std::string head, char filler, std::size_t piece = 1,
               std::size_t filler_bytes = std::numeric_limits<std::size_t>::max())
      : head_(std::move(head)), filler_(filler), piece_(piece), left_(filler_bytes) {}

  platform::StreamStep next(platform::MonotonicTime) override {
    if (!head_.empty()) return platform::StreamStep::chunk(std::exchange(head_, {}));
    if (left_ == 0) return platform::StreamStep::end();
    const std::size_t size = std::min(piece_, left_);
    left_ -= size;
    return platform::StreamStep::chunk(std::string(size, filler_));
  }

 private:
  std::string head_;
  char filler_;
  std::size_t piece_;
  std::size_t left_;
};

// What a client received from a body: its data frames in order, a body error if one came, and
// how many pulls found nothing.
struct Pulled {
  std::vector<std::string> frames;
  std::optional<std::string> error;
  int pending = 0;

  std::string bytes() const {
    std::string out;
    for (const std::string& frame : frames) out += frame;
    return out;
  }
};

// Pulls `body` with the deadline `deadline_of()` until it ends or `max_pending` pulls in a row
// found nothing. A body that ended must keep yielding the end; nothing may follow a body error but
// the end.
template <class Deadline>
Pulled pull_until_end(platform::ReplyStream& body, Deadline deadline_of, int max_pending = 16) {
  Pulled pulled;
  for (int idle = 0; idle < max_pending;) {
    platform::StreamStep step = body.next(deadline_of());
    switch (step.kind) {
      case platform::StreamStep::Kind::kChunk:
        EXPECT_FALSE(pulled.error) << "a frame after the body error";
        pulled.frames.push_back(std::move(step.bytes));
        idle = 0;
        continue;
      case platform::StreamStep::Kind::kError:
        EXPECT_FALSE(pulled.error) << "a second body error";
        pulled.error = std::move(step.error_text);
        idle = 0;
        continue;
      case platform::StreamStep::Kind::kPending:
        ++pulled.pending;
        ++idle;
        continue;
      case platform::StreamStep::Kind::kEnd:
        for (int again = 0; again < 2; ++again) {
          EXPECT_EQ(body.next(deadline_of()).kind, platform::StreamStep::Kind::kEnd);
        }
        return pulled;
    }
  }
  ADD_FAILURE() << "the body never ended";
  return pulled;
}

}  // namespace pellorin::testing
