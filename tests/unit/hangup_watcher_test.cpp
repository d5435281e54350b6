#include "platform/hangup_watcher.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "support/eventually.hpp"

namespace pellorin::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void hang_up_peer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(HangupWatcher, APeerThatHangsUpFiresItsToken) {
  HangupWatcher watcher;
  SocketPair left;
  SocketPair stays;
  CancelToken gone;
  CancelToken alive;
  auto gone_watch = watcher.watch(left.fds[0], gone);
  auto alive_watch = watcher.watch(stays.fds[0], alive);
  left.hang_up_peer();
  EXPECT_TRUE(eventually([&] { return gone.is_cancelled(); }));
  std::this_thread::sleep_for(150ms);  // a few rescans
  EXPECT_FALSE(alive.is_cancelled());
}

// A connection hangs up and closes while the watcher is polling it, and a new connection is given
// the same descriptor number before the watcher looks at the result: the new request must not be
// cancelled for the old one's hang-up.
TEST(HangupWatcher, AReusedDescriptorDoesNotInheritAHangup) {
  SocketPair old_connection;
  SocketPair new_connection;
  const int fd = old_connection.fds[0];
  CancelToken old_token;
  CancelToken new_token;
  std::optional<HangupWatcher::Registration> old_watch;
  std::optional<HangupWatcher::Registration> new_watch;
  std::atomic<bool> swapped{false};
  HangupWatcher* self = nullptr;

  HangupWatcher watcher([&](pollfd* fds, nfds_t count, int timeout) {
    const int n = ::poll(fds, count, timeout);
    for (nfds_t i = 1; i < count && !swapped.load(); ++i) {
      if (fds[i].fd != fd || !(fds[i].revents & POLLRDHUP)) continue;
      // The old connection ends; the new one takes its descriptor number and registers.
      old_watch.reset();
      EXPECT_EQ(::dup2(new_connection.fds[0], fd), fd);
      new_watch.emplace(self->watch(fd, new_token));
      swapped.store(true);
    }
    return n;
  });
  self = &watcher;
  // Registrations go before the watcher they point at.
  struct Release {
    std::optional<HangupWatcher::Registration>& first;
    std::optional<HangupWatcher::Registration>& second;
    ~Release() {
      first.reset();
      second.reset();
    }
  } release{old_watch, new_watch};
  old_watch.emplace(watcher.watch(fd, old_token));
  old_connection.hang_up_peer();

  ASSERT_TRUE(eventually([&] { return swapped.load(); }));
  std::this_thread::sleep_for(150ms);  // a few rescans with the new connection still open
  EXPECT_FALSE(new_token.is_cancelled());

  // The new connection's own hang-up still fires its token.
  new_connection.hang_up_peer();
  EXPECT_TRUE(eventually([&] { return new_token.is_cancelled(); }));
}

}  // namespace
}  // namespace pellorin::platform
