// Threads with a stack of a chosen size. std::thread gives every thread the process default
// (8 MiB of address space on Linux, reserved whether used or not); the helper threads a request
// may start (an upstream client's I/O thread, the cancel timer) need a small part of that, so a
// process near its address-space limit after a burst can still start them.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <system_error>

namespace pellorin::platform {

// The stack of a helper thread. Its deepest work is libcurl driving transfers (TLS handshakes and
// certificate checks in OpenSSL, HTTP/2 in nghttp2), which was measured at under 21 KiB even
// with the sanitizers' larger frames; the rest is margin against a stack overflow, which would
// end the process.
inline constexpr std::size_t kHelperThreadStackBytes = std::size_t{512} << 10;

// The stack of a thread that runs requests (the server's workers, which also take turns at
// polling). The deepest work measured on it is a request and a provider's reply nested as deep as
// the JSON reader lets in, through every adapter both ways: 37 KiB, 186 KiB with the sanitizers'
// larger frames. The rest is margin for what that did not reach (an MCP call that runs a route
// inside its own, a TLS handshake while the worker drives its upstream client), since running
// out ends the process; a burst of streamed requests holds one worker each, so the address space
// this reserves is what limits a burst.
inline constexpr std::size_t kWorkerStackBytes = std::size_t{512} << 10;

// A started thread, joined by join() or at destruction (as std::jthread is). Move-only.
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(Thread&& other) noexcept;
  // Joins the thread this one held before taking the other's.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const { return started_; }
  // Waits for the thread to end. Not from the thread itself.
  void join();
  // Lets the thread run on by itself; what it holds goes when it ends. Not joinable after.
  void detach();

 private:
  friend std::expected<Thread, std::error_code> start_thread(std::function<void()> work,
                                                             std::size_t stack_bytes);
  explicit Thread(pthread_t handle) : handle_(handle), started_(true) {}

  pthread_t handle_{};
  bool started_ = false;
};

// Runs `work` on a new thread whose stack is `stack_bytes`, raised to the system's least and
// rounded up to whole pages. An exception escaping `work` ends the process, as with std::thread.
// The error when no thread can be started (resource_unavailable_try_again: the process may hold
// no more threads, or no more address space for one); `work` is then dropped unrun.
std::expected<Thread, std::error_code> start_thread(
    std::function<void()> work, std::size_t stack_bytes = kHelperThreadStackBytes);

// How a component starts its thread: start_thread with the helper stack unless a test puts in
// one of its own (to see a start fail, or to watch what the thread does).
using ThreadStart =
    std::function<std::expected<Thread, std::error_code>(std::function<void()> work)>;

// `start` when set, else start_thread with the helper stack.
std::expected<Thread, std::error_code> start_helper_thread(const ThreadStart& start,
                                                           std::function<void()> work);

}  // namespace pellorin::platform
