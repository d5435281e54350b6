#include "platform/hangup_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace pellorin::platform {
namespace {

// How soon a newly watched socket is polled, and so how late a hang-up may be noticed at most.
constexpr std::chrono::milliseconds kRescanInterval{50};

}  // namespace

HangupWatcher::Registration::~Registration() {
  if (owner_) owner_->forget(fd_, id_);
}

HangupWatcher::HangupWatcher() : HangupWatcher(&::poll) {}

HangupWatcher::HangupWatcher(PollFunction poll)
    : poll_(std::move(poll)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

HangupWatcher::~HangupWatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

HangupWatcher::Registration HangupWatcher::watch(int fd, CancelToken token) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    entries_[fd] = Entry{id, std::move(token)};
  }
  // Not woken: the next rescan picks the socket up. Waking on every request would cost two
  // cross-thread wake-ups per request for the rare client that leaves mid-request.
  return Registration(this, fd, id);
}

void HangupWatcher::forget(int fd, std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(fd);
    if (it == entries_.end() || it->second.id != id) return;
    entries_.erase(it);
  }
}

void HangupWatcher::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void HangupWatcher::run() {
  std::vector<pollfd> fds;
  // The registration each polled descriptor belonged to when it was polled: by the time poll
  // returns, the connection may have closed and a new one taken its descriptor number.
  std::vector<std::uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    ids.push_back(0);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (const auto& [fd, entry] : entries_) {
        fds.push_back({fd, POLLRDHUP, 0});
        ids.push_back(entry.id);
      }
    }
    int n = poll_(fds.data(), fds.size(), static_cast<int>(kRescanInterval.count()));
    if (n < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t drained;
      [[maybe_unused]] auto got = ::read(wake_fd_, &drained, sizeof drained);
    }
    std::vector<CancelToken> fired;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        auto it = entries_.find(fds[i].fd);
        if (it == entries_.end() || it->second.id != ids[i]) continue;
        fired.push_back(std::move(it->second.token));
        entries_.erase(it);
      }
    }
    // Cancel outside the lock: callbacks may unregister other sockets.
    for (auto& token : fired) token.cancel();
  }
}

}  // namespace pellorin::platform
