// Cancellation for blocking work. Every wait on the request path takes a CancelToken and ends
// early when it fires. A request's token fires when its client goes away (the server's hang-up
// watcher, or a failed write); stopping the server does not fire it: requests in flight run to
// completion.
//
// A token is a handle to shared state, so copies are cheap and all see the same firing. A child
// token fires with its parent and can also be fired on its own, so work that belongs to one
// request can be cancelled without touching the request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace pellorin::platform {

namespace detail {
struct CancelState;
}

// The error text of an operation whose request went away while it waited.
inline constexpr std::string_view kCancelledError = "Cancelled";

// The error value of a wait that gave up because its token fired.
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

// Keeps a callback registered with a token; destroying it (or reset()) unregisters it.
//
// Unregistering while the callback is running on another thread blocks until it has returned,
// so a callback may safely touch objects that live no longer than its registration (the usual
// case: a waiter's condition variable on the waiter's stack). From inside the callback itself,
// unregistering does not wait.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  ~CancelRegistration();
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

  void reset();

 private:
  friend class CancelToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id);

  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancelToken {
 public:
  // A fresh token that fires only when cancel() is called on it (or a copy).
  CancelToken();

  // A token that never fires: cancel() does nothing and callbacks never run. For callers that
  // have no request to tie a wait to.
  static CancelToken never();

  // A new token that fires when this one fires, and can also be fired on its own without
  // touching this one. A child of an already fired token is fired from the start; a child of
  // never() is an ordinary fresh token.
  CancelToken child() const;

  // Fires the token: is_cancelled() becomes true and every registered callback runs once, on
  // this thread, before cancel() returns. Firing again does nothing.
  void cancel() const;
  bool is_cancelled() const;

  // Runs `callback` when the token fires, on the firing thread; if the token has already fired
  // it runs at once on the caller's thread and the returned registration is empty. Callbacks
  // must be short and must not throw (an exception is swallowed so the others still run), and
  // must not wait for the thread that fires the token.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

 private:
  explicit CancelToken(std::shared_ptr<detail::CancelState> state);

  // Null for never().
  std::shared_ptr<detail::CancelState> state_;
};

// A token that whoever builds the struct holding it has to name. It has no default constructor,
// so leaving it out of the struct's initialiser does not compile, where a plain CancelToken member
// would quietly take a fresh token that nothing ever fires. It is a CancelToken, built from one.
class RequiredCancelToken : public CancelToken {
 public:
  // Implicit, so a member is given as any token is: `.cancel = request.cancel`.
  RequiredCancelToken(CancelToken token) : CancelToken(std::move(token)) {}
};

}  // namespace pellorin::platform
