// Watches the sockets of requests in flight and fires a request's CancelToken when its client
// hangs up, so that waits on the request path end early and upstream work is released.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/cancel_token.hpp"

namespace pellorin::platform {

class HangupWatcher {
 public:
  // Removes its socket from the watch list when destroyed.
  class Registration {
   public:
    Registration(HangupWatcher* owner, int fd, std::uint64_t id)
        : owner_(owner), fd_(fd), id_(id) {}
    Registration(Registration&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), fd_(other.fd_), id_(other.id_) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    HangupWatcher* owner_;
    int fd_;
    std::uint64_t id_;
  };

  // Waits on the watched sockets as ::poll does; tests put their own in to reorder events.
  using PollFunction = std::function<int(pollfd* fds, nfds_t count, int timeout_ms)>;

  HangupWatcher();
  explicit HangupWatcher(PollFunction poll);
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Fires `token` once the peer of `fd` closes or resets the connection.
  Registration watch(int fd, CancelToken token);

 private:
  struct Entry {
    std::uint64_t id;
    CancelToken token;
  };

  void run();
  void wake();
  void forget(int fd, std::uint64_t id);

  PollFunction poll_;
  std::mutex mutex_;
  std::map<int, Entry> entries_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace pellorin::platform
