// The way a reply goes from the worker that makes it to the poller that sends it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/cancel_token.hpp"
#include "platform/server/wire.hpp"

namespace pellorin::platform::server {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::chrono::steady_clock;

// Reply bytes the poller holds for one connection before it leaves the rest with the worker:
// beyond them the worker's queue fills and the worker stops pulling its reply stream.
constexpr std::size_t kOutputBound = 256 * 1024;
// Streamed-reply bytes a worker may queue for the poller before it waits for room.
constexpr std::size_t kStreamQueueBound = 64 * 1024;
// How often a worker waiting for room in its reply queue looks at its request's token.
constexpr std::chrono::milliseconds kCancelCheck{50};

class ReplyChannel;

// The channels that have something for the poller, and the descriptor that wakes it. The list
// runs through the channels themselves, so that listing one never allocates: a worker that ran
// out of memory can still tell the poller its reply failed.
class ReadyList {
 public:
  explicit ReadyList(int wake_fd) : wake_fd_(wake_fd) {}

  void add(std::shared_ptr<ReplyChannel> channel);
  // The first channel listed, the others behind it in the order listed (walk them with
  // next()); the list is left empty.
  std::shared_ptr<ReplyChannel> take();
  // The channel listed after `channel`, which leaves the chain.
  static std::shared_ptr<ReplyChannel> next(ReplyChannel& channel);

 private:
  const int wake_fd_;
  std::mutex mutex_;
  std::shared_ptr<ReplyChannel> head_;
  ReplyChannel* tail_ = nullptr;
};

// The bounded queue between the worker that makes one reply and the poller that sends it. The
// worker waits when the queue is full, which stops it pulling the reply stream (and so the
// upstream transfer behind it); the poller takes pieces as the client takes the bytes.
class ReplyChannel : public std::enable_shared_from_this<ReplyChannel> {
 public:
  // On HTTP/1.1 the worker writes its reply to the socket itself while the poller holds none of
  // it, so that the bytes need not wait for the poller to wake; what the socket does not take
  // goes to the poller, which sends it and everything after it until it has caught up.
  struct DirectWrite {
    int fd = -1;
    bool keep_alive = false;  // the connection may stay open after this reply
    bool head_only = false;
    const std::atomic<bool>* stopping = nullptr;
  };

  ReplyChannel(std::uint64_t connection, std::int32_t stream, CancelToken cancel, ReadyList& ready,
               std::optional<DirectWrite> direct = std::nullopt)
      : connection(connection),
        stream(stream),
        cancel(std::move(cancel)),
        ready_(ready),
        direct_(direct) {}

  const std::uint64_t connection;
  const std::int32_t stream;  // 0 on HTTP/1.1
  const CancelToken cancel;

  // On the worker. A body piece waits while the queue is full, until the poller takes some, the
  // client goes away, or `stall` passes without room (the reply is then given up: the request
  // is canceled and the poller told). False once the reply is given up. A whole reply is the
  // last thing a worker gives.
  bool push(ReplyPiece piece, std::chrono::milliseconds stall) {
    bool list = false;
    {
      std::unique_lock lock(mutex_);
      if (piece.kind == ReplyPiece::Kind::kData) {
        const auto deadline = SteadyClock::now() + stall;
        while (bytes_ >= kStreamQueueBound && !abandoned_ && !cancel.is_cancelled()) {
          const auto now = SteadyClock::now();
          if (now >= deadline) {
            piece = ReplyPiece{};  // kAbort
            break;
          }
          // The token may fire without the poller (a client that shut down its side).
          room_.wait_until(lock, std::min(deadline, now + kCancelCheck));
        }
      }
      // The poller closes the socket only after it abandoned this channel, which takes the lock.
      if (abandoned_) return false;
      if (cancel.is_cancelled() && piece.kind == ReplyPiece::Kind::kData) piece = ReplyPiece{};
      if (direct_ && !poller_holds_ && pieces_.empty() && piece.kind != ReplyPiece::Kind::kAbort) {
        auto rest = write_directly(std::move(piece));
        if (!rest) return true;
        piece = std::move(*rest);
      }
      list = queue(std::move(piece));
    }
    if (list) ready_.add(shared_from_this());
    return !abandoned();
  }

  bool abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  // On a worker whose work failed where no piece could be made (out of memory): the reply
  // breaks off after what was queued. Allocates nothing.
  void fail() {
    bool list = false;
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) return;
      failed_ = true;
      poller_holds_ = true;
      list = !std::exchange(listed_, true);
    }
    if (list) ready_.add(shared_from_this());
  }

  // On the poller: the next piece, if one is queued.
  std::optional<ReplyPiece> take() {
    std::lock_guard lock(mutex_);
    if (pieces_.empty() && std::exchange(failed_, false)) {
      abandoned_ = true;
      return ReplyPiece{};  // kAbort
    }
    if (pieces_.empty()) return std::nullopt;
    ReplyPiece piece = std::move(pieces_.front());
    pieces_.pop_front();
    bytes_ -= piece.bytes.size();
    room_.notify_all();
    return piece;
  }

  // On the poller, once it has sent every byte of the reply it was given: the worker may write
  // to the socket again.
  void caught_up() {
    std::lock_guard lock(mutex_);
    if (pieces_.empty()) poller_holds_ = false;
  }

  // On the poller, when it takes this channel from the ready list.
  void unlist() {
    std::lock_guard lock(mutex_);
    listed_ = false;
  }

  // On the poller: the client is gone or the reply cannot be sent. Fires the request's token and
  // lets a waiting worker go.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      pieces_.clear();
      bytes_ = 0;
      room_.notify_all();
    }
    cancel.cancel();
  }

 private:
  // With the lock held: writes the piece to the socket. What the poller must still hear of comes
  // back: the bytes the socket did not take, and the end of the reply; nothing when the piece
  // went whole and the reply goes on. A head the frame cannot write is left to the poller, which
  // answers 500.
  std::optional<ReplyPiece> write_directly(ReplyPiece piece) {
    using Kind = ReplyPiece::Kind;
    if (piece.kind == Kind::kWhole || piece.kind == Kind::kHead) {
      keep_alive_ = !piece.close && direct_->keep_alive && !direct_->stopping->load();
    }
    WireFrame frame;
    try {
      frame = wire_frame(piece, keep_alive_, direct_->head_only);
    } catch (...) {
      return piece;
    }
    const std::string_view head = frame.before;
    const std::string_view body = frame.body ? std::string_view(piece.bytes) : std::string_view();
    const std::string_view tail = frame.after;
    std::array<iovec, 3> pieces{iovec{const_cast<char*>(head.data()), head.size()},
                                iovec{const_cast<char*>(body.data()), body.size()},
                                iovec{const_cast<char*>(tail.data()), tail.size()}};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    const std::size_t total = head.size() + body.size() + tail.size();
    ssize_t sent = total == 0 ? 0 : -1;
    while (sent < 0) {
      sent = ::sendmsg(direct_->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno != EINTR) sent = 0;
    }
    // A socket that takes nothing now, or fails, is the poller's to wait on or to close.
    const auto done = static_cast<std::size_t>(sent);
    const bool last = piece.kind == Kind::kWhole || piece.kind == Kind::kEnd;
    if (done == total && !last) return std::nullopt;
    ReplyPiece rest{Kind::kSent, 0, {}, {}, !keep_alive_, piece.kind};
    std::size_t skip = done;
    for (std::string_view part : {head, body, tail}) {
      const std::size_t from = std::min(skip, part.size());
      rest.bytes.append(part.substr(from));
      skip -= from;
    }
    return rest;
  }

  // With the lock held: adds the piece; true when the channel must be put on the ready list.
  bool queue(ReplyPiece piece) {
    poller_holds_ = true;
    bytes_ += piece.bytes.size();
    if (piece.kind == ReplyPiece::Kind::kAbort) abandoned_ = true;
    pieces_.push_back(std::move(piece));
    return !std::exchange(listed_, true);
  }

  ReadyList& ready_;
  const std::optional<DirectWrite> direct_;
  // The poller has bytes of this reply to send, or is yet to take some: the worker must not
  // write past them.
  bool poller_holds_ = false;
  bool keep_alive_ = false;  // what the reply's head said
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<ReplyPiece> pieces_;
  std::size_t bytes_ = 0;
  bool listed_ = false;
  bool abandoned_ = false;
  bool failed_ = false;
  // The next channel on the ready list; the list's lock guards it.
  std::shared_ptr<ReplyChannel> next_ready_;
  friend class ReadyList;
};

inline void ReadyList::add(std::shared_ptr<ReplyChannel> channel) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !head_;
    ReplyChannel* added = channel.get();
    if (first) {
      head_ = std::move(channel);
    } else {
      tail_->next_ready_ = std::move(channel);
    }
    tail_ = added;
  }
  if (first) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }
}

inline std::shared_ptr<ReplyChannel> ReadyList::take() {
  std::lock_guard lock(mutex_);
  tail_ = nullptr;
  return std::move(head_);
}

inline std::shared_ptr<ReplyChannel> ReadyList::next(ReplyChannel& channel) {
  return std::move(channel.next_ready_);
}

}  // namespace pellorin::platform::server
