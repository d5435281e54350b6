// A bounded channel from many producers to one consumer thread, such as request threads
// handing attempt-log lines to the writer thread.
//
// Producers never block: when the queue is full the value comes back to them to drop or count.
// Each end knows when the other is gone. The receiver sees "closed" once every Sender is gone
// and the queue is drained; senders see "receiver gone" once the Receiver is destroyed.
//
//   auto [sender, receiver] = BoundedQueue<std::string>::open(1024);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/cancel_token.hpp"

namespace pellorin::platform {

enum class PushError {
  kFull,          // the queue holds `capacity` values; try again later or drop the value
  kReceiverGone,  // nobody will ever take it
};

// A push that failed, with the value handed back.
template <typename T>
struct PushFailure {
  PushError error;
  T value;
};

enum class PopError {
  kClosed,     // every sender is gone and the queue is empty
  kDeadline,   // pop_until(): the deadline passed with nothing queued
  kCancelled,  // the token fired with nothing queued
};

template <typename T>
class BoundedQueue {
  struct State;

 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // A producer's handle. Copies count as further senders; the queue closes for the receiver
  // when the last one is destroyed. A moved-from sender reports kReceiverGone.
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        Sender copy(other);
        swap(copy);
      }
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        detach();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { detach(); }

    // Never blocks. On failure the value is handed back with the reason.
    std::expected<void, PushFailure<T>> try_push(T value) const {
      if (!state_) {
        return std::unexpected(PushFailure<T>{PushError::kReceiverGone, std::move(value)});
      }
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) {
          return std::unexpected(PushFailure<T>{PushError::kReceiverGone, std::move(value)});
        }
        if (state_->items.size() >= state_->capacity) {
          return std::unexpected(PushFailure<T>{PushError::kFull, std::move(value)});
        }
        state_->items.push_back(std::move(value));
      }
      // One consumer, and the state outlives this call: notifying unlocked is safe.
      state_->readable.notify_one();
      return {};
    }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }

    void swap(Sender& other) noexcept { state_.swap(other.state_); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      std::shared_ptr<State> state = std::move(state_);
      bool last = false;
      {
        std::lock_guard lock(state->mutex);
        last = --state->senders == 0;
      }
      if (last) state->readable.notify_one();
    }

    std::shared_ptr<State> state_;
  };

  // The consumer's handle; one per queue, movable only, used by one thread at a time.
  // Destroying it drops what is queued.
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        disconnect();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { disconnect(); }

    // Blocks until a value arrives, every sender is gone (kClosed) or the token fires
    // (kCancelled). Values still queued are delivered before kClosed or kCancelled.
    std::expected<T, PopError> pop(const CancelToken& token = CancelToken::never()) {
      return pop_until(Deadline::max(), token);
    }

    // As pop(), but gives up with kDeadline when the deadline passes.
    std::expected<T, PopError> pop_until(Deadline deadline,
                                         const CancelToken& token = CancelToken::never()) {
      if (!state_) return std::unexpected(PopError::kClosed);
      State& state = *state_;
      // Registered before taking the lock and dropped after releasing it (declaration order):
      // the callback takes the lock, and runs at once here if the token has already fired.
      CancelRegistration on_cancel = token.on_cancel([&state] {
        { std::lock_guard guard(state.mutex); }
        state.readable.notify_one();
      });
      std::unique_lock lock(state.mutex);
      for (;;) {
        if (!state.items.empty()) {
          T value = std::move(state.items.front());
          state.items.pop_front();
          return value;
        }
        if (state.senders == 0) return std::unexpected(PopError::kClosed);
        if (token.is_cancelled()) return std::unexpected(PopError::kCancelled);
        if (deadline == Deadline::max()) {
          state.readable.wait(lock);
        } else {
          if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(PopError::kDeadline);
          }
          state.readable.wait_until(lock, deadline);
        }
      }
    }

    // Takes a value only if one is queued; never blocks. Fails with kClosed once closed and
    // drained, otherwise with kDeadline when nothing is queued.
    std::expected<T, PopError> try_pop() { return pop_until(Deadline::min()); }

    std::size_t size() const {
      if (!state_) return 0;
      std::lock_guard lock(state_->mutex);
      return state_->items.size();
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void disconnect() {
      if (!state_) return;
      std::shared_ptr<State> state = std::move(state_);
      std::deque<T> dropped;
      {
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        dropped.swap(state->items);
      }
      // `dropped` is destroyed here, outside the lock: a value's destructor may do real work.
    }

    std::shared_ptr<State> state_;
  };

  struct Ends {
    Sender sender;
    Receiver receiver;
  };

  // A queue holding at most `capacity` values (with capacity 0 every push reports kFull).
  static Ends open(std::size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return Ends{Sender(state), Receiver(state)};
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable readable;
    std::deque<T> items;
    std::size_t capacity = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };
};

}  // namespace pellorin::platform
