#include "platform/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "platform/guarded.hpp"
#include "platform/hangup_watcher.hpp"
#include "platform/memory_budget.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"

namespace pellorin::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// How often a stopping poller looks whether its last connections have gone.
constexpr std::chrono::milliseconds kStopCheck{200};
// How long accepting rests when the process is out of descriptors and no idle connection can be
// closed to make room, so that it does not turn into a busy loop.
constexpr std::chrono::milliseconds kAcceptPause{20};
// Connections accepted in one turn of the poller, so that a flood of connects cannot keep it from
// the connections it already holds.
constexpr int kAcceptBatch = 64;
// Idle workers beyond this many leave after kWorkerLinger without work; up to this many stay, so
// that a request seldom waits for a thread to start.
constexpr std::size_t kKeptIdleWorkers = 4;
constexpr std::chrono::seconds kWorkerLinger{10};
// A connection waiting in the poller keeps a read buffer of at most this capacity; a larger one
// (left by a large body) is given back, so that many idle connections hold little memory.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;
// How long a worker that has written a reply waits for the connection's next request before
// giving the connection back to the poller.
constexpr std::chrono::microseconds kNextRequestWait{2000};

// The time `bytes` may take at `rate` bytes per second, in whole milliseconds rounded up.
std::chrono::milliseconds transfer_allowance(std::size_t bytes, std::size_t rate) {
  const std::uint64_t per_second = std::max<std::size_t>(rate, 1);
  const std::uint64_t millis = saturating_mul<std::uint64_t>(bytes, 1000);
  const std::uint64_t allowed = millis / per_second + (millis % per_second != 0 ? 1 : 0);
  constexpr std::uint64_t kCap = 7ull * 24 * 3600 * 1000;  // keeps deadlines far from overflow
  return std::chrono::milliseconds(std::min(allowed, kCap));
}

// The deadline of one wait on a socket: `stall` from now, but never past `total`.
struct WaitDeadline {
  std::chrono::milliseconds stall;
  SteadyTime total = SteadyTime::max();
  SteadyTime operator()() const {
    return std::min(std::chrono::steady_clock::now() + stall, total);
  }
};

// The time from `now` to `deadline` as a poll timeout: whole milliseconds rounded up, so that a
// wait does not end just before its deadline only to wait once more.
int millis_until(SteadyTime deadline, SteadyTime now) {
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
}

// Waits until the socket is ready for `events` or the deadline passes. Returns true when ready.
bool wait_ready(int fd, short events, SteadyTime deadline) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, millis_until(deadline, now));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sends every byte of `buffers`. The kernel is never left to block: when the socket has no room
// the wait is ours and ends at `next_deadline()`, so a client that stops reading is let go.
template <class Buffers, class Deadline>
beast::error_code send_all(int fd, const Buffers& buffers, Deadline next_deadline) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    std::array<iovec, 16> pieces{};
    std::size_t count = 0;
    for (auto piece : beast::buffers_range_ref(rest)) {
      if (count == pieces.size()) break;
      pieces[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    const int error = errno;
    if (sent >= 0) {
      rest.consume(static_cast<std::size_t>(sent));
      continue;
    }
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      return beast::error_code(error, boost::system::system_category());
    }
    if (!wait_ready(fd, POLLOUT, next_deadline())) return asio::error::timed_out;
  }
  return {};
}

// Writes the message a serializer holds, or only its head when `head_only`, through send_all.
template <class Serializer, class Deadline>
beast::error_code write_message(int fd, Serializer& serializer, bool head_only,
                                Deadline next_deadline) {
  serializer.split(head_only);
  beast::error_code ec;
  while (!(head_only ? serializer.is_header_done() : serializer.is_done())) {
    std::size_t sent = 0;
    serializer.next(ec, [&](beast::error_code& step, const auto& buffers) {
      step = send_all(fd, buffers, next_deadline);
      if (!step) sent = beast::buffer_bytes(buffers);
    });
    if (ec) return ec;
    serializer.consume(sent);
  }
  return {};
}

// The answer to a connection no thread could be started for, in the frame's plain-text form.
constexpr std::string_view kNoThreadReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 19\r\n\r\nService Unavailable";

// Answers 503 in one attempt that never waits, so a client slow to take it cannot hold the
// poller; the caller closes the connection after.
void turn_away(int fd) noexcept {
  send_all(fd, asio::buffer(kNoThreadReply.data(), kNoThreadReply.size()),
           [] { return SteadyTime{}; });
  ::shutdown(fd, SHUT_WR);
  // What the client has sent already is read away, so that the close does not answer it with a
  // reset that could discard the 503 before the client reads it.
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

// How long a connection whose request body was left unread keeps reading after its reply.
constexpr std::chrono::milliseconds kUnreadBodyLinger{1000};

// After the reply to a request whose body was left unread: stops sending, then reads away what
// the client still sends until it stops or the linger time is spent. Closing with unread bytes
// would answer them with a reset, which can discard the reply before a client still sending its
// body gets to read it.
void linger_before_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  const SteadyTime until = std::chrono::steady_clock::now() + kUnreadBodyLinger;
  std::array<char, 16384> sink;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t got = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) return;
  }
}

IpAddress to_ip_address(const asio::ip::address& address) {
  IpAddress out;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  } else {
    out.family = IpAddress::Family::kV6;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  }
  return out;
}

// The peer address accept gave, in the router's form; none when the family is not IP.
std::optional<PeerAddress> peer_of(const sockaddr_storage& address, socklen_t length) {
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return std::nullopt;
  tcp::endpoint endpoint;
  if (length > endpoint.capacity()) return std::nullopt;
  std::memcpy(endpoint.data(), &address, length);
  endpoint.resize(length);
  return PeerAddress{to_ip_address(endpoint.address()), endpoint.port()};
}

// Splits the request target into path, query and authority.
void split_target(std::string_view target, HttpRequest& request) {
  std::string_view rest = target;
  auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos && rest.front() != '/') {
    rest.remove_prefix(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?#");
    request.authority = std::string(rest.substr(0, authority_end));
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (rest.empty() || rest.front() != '/') {
      request.path = "/";
    }
  }
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    request.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (request.path.empty() || !rest.empty()) request.path = std::string(rest);
}

// A client connection and the bytes it sent that no request has taken yet. While it waits for a
// request head it belongs to the poller; once the head is in, to the one worker serving it.
struct ClientConnection;
using ConnectionList = std::list<std::unique_ptr<ClientConnection>>;

struct ClientConnection {
  enum class Place { kIdle, kHead, kBusy };

  ClientConnection(int fd, std::optional<PeerAddress> peer) : fd(fd), peer(peer) {}
  ~ClientConnection() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // True once `buffer` holds a whole request head. Resumes where the last look ended, so a head
  // arriving in many pieces is searched once.
  bool head_complete() {
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    constexpr std::string_view kEnd = "\r\n\r\n";
    const std::size_t from = scanned < kEnd.size() ? 0 : scanned - (kEnd.size() - 1);
    const bool found = held.find(kEnd, from) != std::string_view::npos;
    scanned = held.size();
    return found;
  }

  const int fd;
  const std::optional<PeerAddress> peer;
  beast::flat_buffer buffer;
  // How much of `buffer` head_complete has looked through.
  std::size_t scanned = 0;
  // When it last began to wait in the poller.
  SteadyTime since{};
  // When its head must be in whole: fixed by the head's first byte, never moved by later ones.
  SteadyTime head_deadline = SteadyTime::max();
  Place place = Place::kIdle;
  ConnectionList::iterator node;
};

// Every open connection, in one list for where it is. A list of the poller is ordered by when its
// connections began to wait there, and so (each waiting for the same time) by deadline as well;
// the fronts are what time runs out for first and what has waited longest.
struct ConnectionTable {
  ConnectionList idle;   // waiting for the first byte of a request
  ConnectionList heads;  // part of a head in, the rest awaited
  ConnectionList busy;   // a request in progress on a worker

  std::size_t open() const { return idle.size() + heads.size() + busy.size(); }

  ConnectionList& list(ClientConnection::Place place) {
    switch (place) {
      case ClientConnection::Place::kIdle:
        return idle;
      case ClientConnection::Place::kHead:
        return heads;
      case ClientConnection::Place::kBusy:
        break;
    }
    return busy;
  }

  // Moves the connection to the end of `place`'s list without allocating.
  void move(ClientConnection& connection, ClientConnection::Place place) {
    auto& to = list(place);
    to.splice(to.end(), list(connection.place), connection.node);
    connection.place = place;
  }

  // Takes the connection out into `gone`, whose destruction closes it.
  void take(ClientConnection& connection, ConnectionList& gone) {
    gone.splice(gone.end(), list(connection.place), connection.node);
  }

  // The connection that has waited longest in the poller, whether idle or part-way through a
  // head; null when every connection has a request in progress.
  ClientConnection* longest_waiting() {
    ClientConnection* first_idle = idle.empty() ? nullptr : idle.front().get();
    ClientConnection* first_head = heads.empty() ? nullptr : heads.front().get();
    if (!first_idle) return first_head;
    if (!first_head) return first_idle;
    return first_head->since < first_idle->since ? first_head : first_idle;
  }
};

// The threads that serve connections whose request head is in. It grows whenever no idle worker
// is free, because a streamed reply may hold its worker for minutes and no request should wait
// behind another; a few idle workers stay, so that a request seldom pays for a thread's start.
class WorkerPool {
 public:
  using Serve = std::function<void(ClientConnection&)>;

  WorkerPool(ThreadStarter start_thread, Serve serve)
      : start_thread_(std::move(start_thread)), serve_(std::move(serve)) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands the connection to an idle worker, or to a new one; false when no thread could be
  // started, the connection then still the caller's.
  bool submit(ClientConnection& connection) {
    {
      std::unique_lock lock(mutex_);
      if (idle_ > queue_.size()) {
        queue_.push_back(&connection);
        lock.unlock();
        work_.notify_one();
        return true;
      }
      ++workers_;
    }
    bool started = false;
    try {
      auto work = [this, first = &connection] {
        for (ClientConnection* next = first; next != nullptr; next = take()) serve_(*next);
      };
      if (start_thread_) {
        started = start_thread_(std::move(work));
      } else {
        std::thread(std::move(work)).detach();
        started = true;
      }
    } catch (...) {
      // No thread to be had (std::system_error) or no memory for one.
    }
    if (!started) {
      std::lock_guard lock(mutex_);
      leave();
    }
    return started;
  }

  // Lets every worker go once its connection is done, and waits until all have left.
  void close() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    work_.notify_all();
    left_.wait(lock, [this] { return workers_ == 0; });
  }

 private:
  // The next connection for a worker that has finished one; null when the worker should leave.
  ClientConnection* take() {
    std::unique_lock lock(mutex_);
    ++idle_;
    bool retired = false;
    for (;;) {
      if (!queue_.empty()) {
        auto* next = queue_.front();
        queue_.pop_front();
        --idle_;
        return next;
      }
      if (closing_) break;
      if (work_.wait_for(lock, kWorkerLinger) == std::cv_status::timeout && queue_.empty() &&
          idle_ > kKeptIdleWorkers) {
        retired = true;
        break;
      }
    }
    --idle_;
    // The last spare worker of a burst to leave hands the memory the burst's threads and
    // requests freed back to the system, so an idle router shrinks back to its resting size.
    const bool last_spare = retired && idle_ == kKeptIdleWorkers;
    leave();
    lock.unlock();
    // Nothing of the pool is touched from here on: close() may already have returned.
    if (last_spare) MemoryBudget::trim_allocator();
    return nullptr;
  }

  // A worker's last touch of the pool, with its lock held: close() may return as soon as the
  // lock is free.
  void leave() {
    --workers_;
    left_.notify_all();
  }

  ThreadStarter start_thread_;
  Serve serve_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable left_;
  std::deque<ClientConnection*> queue_;  // handed over, not yet taken by the worker counted idle
  std::size_t idle_ = 0;
  std::size_t workers_ = 0;
  bool closing_ = false;
};

// One hand-off of a connection to a worker: the requests whose heads are in, answered in turn.
class Exchange final : public BodyReader {
 public:
  Exchange(ClientConnection& connection, const Router& router, const ServerLimits& limits,
           const std::atomic<bool>& stopping, HangupWatcher& watcher)
      : connection_(connection),
        router_(router),
        limits_(limits),
        stopping_(stopping),
        watcher_(watcher) {}

  // True when the connection stays open for a next request, none of whose head is whole yet.
  bool run() {
    for (;;) {
      bool again = false;
      try {
        again = serve_one();
      } catch (...) {
        // A handler or a library failed in a way nothing below caught: this request gets a 500
        // if it can, its connection closes, and every other connection is served on.
        fail_request();
      }
      if (!again) return false;
      // What the parser left in the buffer belongs to the next request: pipelined, it may
      // already be whole, and is then served without a trip through the poller.
      connection_.scanned = 0;
      const auto next = connection_.head_complete() ? Next::kWhole : await_next_head();
      if (next == Next::kGone) return false;
      if (next == Next::kNotYet) return true;
      connection_.head_deadline = std::chrono::steady_clock::now() + limits_.header_timeout;
    }
  }

  std::expected<std::string, Error> read(std::size_t limit) override {
    // The head was parsed without a limit, so a declared length is checked here; a chunked body
    // is checked by the parser as it grows.
    auto declared = body_parser_->content_length();
    if (declared && *declared > limit) return std::unexpected(Error{Failure::kTooLarge, {}});
    body_parser_->body_limit(limit);
    if (expects_continue_ && !body_parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto ec = send_all(connection_.fd, asio::buffer(kContinue.data(), kContinue.size()),
                         stall_deadline());
      if (ec) return std::unexpected(Error{Failure::kBroken, ec.message()});
    }
    // A declared length is what the client promised to send; only a chunked body, which
    // declares none, may take as long as the route's limit would.
    const std::size_t expected = declared ? static_cast<std::size_t>(*declared) : limit;
    // A chunked body declares nothing the route table could reserve up front: what arrives is
    // drawn from the memory budget as it comes, and the read stops once the budget is spent.
    bool over_budget = false;
    auto ec = feed(
        *body_parser_,
        [this, &over_budget] {
          over_budget = !hold_received(body_parser_->get().body().size());
          return over_budget || body_parser_->is_done();
        },
        within(total_deadline(expected)));
    if (over_budget) return std::unexpected(Error{Failure::kOverBudget, {}});
    if (ec == http::error::body_limit) return std::unexpected(Error{Failure::kTooLarge, {}});
    if (ec) return std::unexpected(Error{Failure::kBroken, ec.message()});
    body_read_ = true;
    return std::move(body_parser_->get().body());
  }

 private:
  enum class Next { kWhole, kNotYet, kGone };

  // A client that sends requests back to back has its next head in soon after its reply: a short
  // wait for it here costs less than a round through the poller and another worker's wake-up.
  Next await_next_head() {
    if (!wait_ready(connection_.fd, POLLIN, std::chrono::steady_clock::now() + kNextRequestWait)) {
      return Next::kNotYet;
    }
    auto& buffer = connection_.buffer;
    auto space = buffer.prepare(kKeptBufferBytes);
    const ssize_t got = ::recv(connection_.fd, space.data(), space.size(), 0);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return Next::kGone;
    }
    if (got > 0) buffer.commit(static_cast<std::size_t>(got));
    return connection_.head_complete() ? Next::kWhole : Next::kNotYet;
  }

  // Answers 500 when nothing of the reply was written yet; the connection closes either way.
  void fail_request() noexcept {
    if (reply_started_) return;
    try {
      write_plain(500, "Internal Server Error");
    } catch (...) {
    }
  }

  // A read or write may stall for io_timeout.
  WaitDeadline stall_deadline() const { return WaitDeadline{limits_.io_timeout}; }

  // When a transfer of `bytes` must be over, however steadily it trickles: io_timeout plus the
  // bytes at the minimum rate.
  SteadyTime total_deadline(std::size_t bytes) const {
    return std::chrono::steady_clock::now() + limits_.io_timeout +
           transfer_allowance(bytes, limits_.min_body_rate);
  }

  // Each wait of a transfer may stall for io_timeout, but never past `total`.
  WaitDeadline within(SteadyTime total) const { return WaitDeadline{limits_.io_timeout, total}; }

  // Feeds the parser from the buffer and the socket until `done`. `next_deadline` bounds each
  // wait for more bytes.
  template <class Parser, class Done, class Deadline>
  beast::error_code feed(Parser& parser, Done done, Deadline next_deadline) {
    auto& buffer = connection_.buffer;
    for (;;) {
      if (done()) return {};
      if (buffer.size() > 0) {
        beast::error_code ec;
        auto used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec && ec != http::error::need_more) return ec;
        // Bytes taken, even short of a whole part, may have settled `done` (a body that grew).
        if (used > 0) continue;
      }
      if (!wait_ready(connection_.fd, POLLIN, next_deadline())) {
        return asio::error::timed_out;
      }
      auto space = buffer.prepare(64 * 1024);
      const ssize_t got = ::recv(connection_.fd, space.data(), space.size(), 0);
      if (got == 0) return asio::error::eof;
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return beast::error_code(errno, boost::system::system_category());
      }
      buffer.commit(static_cast<std::size_t>(got));
    }
  }

  // Reads and answers one request; false when the connection should close.
  bool serve_one() {
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    head.body_limit(boost::none);
    reply_started_ = false;
    auto ec = feed(
        head, [&] { return head.is_header_done(); }, [this] { return connection_.head_deadline; });
    if (ec) {
      // Timeouts and a client that left close quietly; a malformed head gets an answer before
      // the close.
      if (ec == http::error::header_limit) {
        write_plain(431, "Request Header Fields Too Large");
      } else if (ec.category() ==
                     beast::http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        write_plain(400, "Bad Request");
      }
      return false;
    }

    body_parser_.emplace(std::move(head));
    body_parser_->eager(true);
    body_read_ = body_parser_->is_done();
    auto& message = body_parser_->get();

    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    split_target(request.target, request);
    for (const auto& field : message) {
      request.headers.add(ascii_lowercase(field.name_string()), std::string(field.value()));
    }
    request.peer = connection_.peer;
    auto expect = request.headers.get("expect");
    expects_continue_ = expect && ascii_lowercase(*expect) == "100-continue";
    bool keep_alive = message.keep_alive();

    HttpReply reply;
    bool written = false;
    {
      auto registration = watcher_.watch(connection_.fd, request.cancel);
      reply = router_.dispatch(request, this);
      // The body was not taken: the connection cannot be reused.
      if (!body_read_) keep_alive = false;
      if (stopping_.load()) keep_alive = false;
      bool head_only = request.method == "HEAD";
      written = reply.is_stream() ? write_stream(reply, request, keep_alive, head_only)
                                  : write_whole(reply, keep_alive, head_only);
    }
    if (written && !body_read_) linger_before_close(connection_.fd);
    return written && keep_alive;
  }
  template <class Message>
  void copy_headers(const HttpReply& reply, Message& message, bool keep_alive) {
    for (const auto& [name, value] : reply.headers.fields()) message.insert(name, value);
    message.keep_alive(keep_alive);
  }

  // Takes the reply's body: it is moved into the message, never copied.
  bool write_whole(HttpReply& reply, bool keep_alive, bool head_only) {
    http::response<http::string_body> message{static_cast<http::status>(reply.status), 11};
    copy_headers(reply, message, keep_alive);
    message.body() = std::move(std::get<std::string>(reply.body));
    message.prepare_payload();
    return send_whole(message, head_only);
  }

  // The client must take a whole reply within io_timeout plus its body at the minimum rate, so
  // one that reads a trickle cannot hold the connection for as long as it likes.
  bool send_whole(http::response<http::string_body>& message, bool head_only) {
    const auto deadline = within(total_deadline(head_only ? 0 : message.body().size()));
    http::response_serializer<http::string_body> serializer{message};
    reply_started_ = true;
    return !write_message(connection_.fd, serializer, head_only, deadline);
  }

  bool write_stream(HttpReply& reply, HttpRequest& request, bool keep_alive, bool head_only) {
    auto stream = std::move(std::get<ReplyStreamPtr>(reply.body));
    http::response<http::empty_body> message{static_cast<http::status>(reply.status), 11};
    copy_headers(reply, message, keep_alive);
    message.chunked(true);
    http::response_serializer<http::empty_body> serializer{message};
    const int fd = connection_.fd;
    reply_started_ = true;
    auto ec = write_message(fd, serializer, true, stall_deadline());
    if (ec) {
      request.cancel.cancel();
      return false;
    }
    if (head_only) return !send_all(fd, http::make_chunk_last(), stall_deadline());
    for (;;) {
      auto step = stream->next(std::chrono::steady_clock::now() + limits_.stream_poll);
      switch (step.kind) {
        case StreamStep::Kind::kChunk:
          if (step.bytes.empty()) break;
          ec = send_all(fd, http::make_chunk(asio::buffer(step.bytes)), stall_deadline());
          if (ec) {
            request.cancel.cancel();
            return false;
          }
          break;
        case StreamStep::Kind::kEnd:
          return !send_all(fd, http::make_chunk_last(), stall_deadline());
        case StreamStep::Kind::kError:
          return false;
        case StreamStep::Kind::kPending:
          if (request.cancel.is_cancelled()) return false;
          break;
      }
    }
  }

  void write_plain(unsigned status, std::string_view text) {
    http::response<http::string_body> message{static_cast<http::status>(status), 11};
    message.set(http::field::content_type, "text/plain; charset=utf-8");
    message.keep_alive(false);
    message.body() = std::string(text);
    message.prepare_payload();
    send_whole(message, false);
  }

  ClientConnection& connection_;
  const Router& router_;
  const ServerLimits& limits_;
  const std::atomic<bool>& stopping_;
  HangupWatcher& watcher_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  bool body_read_ = false;
  bool expects_continue_ = false;
  bool reply_started_ = false;
};

// Raises the soft descriptor limit to the hard one where allowed, and says how many client
// connections fit in what the process may hold: half of it, the rest left to the upstream
// connections of requests in progress, files and everything else the process opens.
std::size_t connections_that_fit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return std::max<std::size_t>(1, static_cast<std::size_t>(limit.rlim_cur / 2));
}

// Tags of the poller's two descriptors that are not connections.
char listener_tag;
char wake_tag;

}  // namespace

// The poller runs on the thread that calls serve: it accepts, reads request heads as they come
// and keeps every connection that waits for one, with its deadlines; workers serve the rest.
struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ServerLimits limits;
  ThreadStarter start_thread;
  int wake_fd = -1;
  int epoll_fd = -1;
  std::atomic<bool> stopping{false};
  // Set while accepting rests for want of room: a connection that closes or goes back to the
  // poller then wakes it, since it may be the room.
  std::atomic<bool> accept_paused{false};
  Guarded<ConnectionTable, std::mutex> table;
  HangupWatcher watcher;
  const Router* router = nullptr;
  std::optional<WorkerPool> pool;
  std::array<char, 16 * 1024> scratch{};

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
  }

  // A connection is polled for one readiness at a time: whoever handles it owns it until it is
  // armed again, with no need to take it out of the poller in between.
  static constexpr std::uint32_t kConnectionEvents = EPOLLIN | EPOLLONESHOT;

  bool arm(int op, int fd, void* tag, std::uint32_t events = kConnectionEvents) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = tag;
    return ::epoll_ctl(epoll_fd, op, fd, &event) == 0;
  }

  // Accepting rests while every connection allowed is serving a request, and resumes when one
  // leaves or goes back to waiting.
  void set_accepting(bool on) {
    if (accept_paused.load() == !on) return;
    arm(EPOLL_CTL_MOD, acceptor.native_handle(), &listener_tag, on ? EPOLLIN : 0u);
    accept_paused.store(!on);
  }

  // Closes the connection the poller holds that has waited longest; false when every open
  // connection has a request in progress.
  bool close_longest_waiting() {
    ConnectionList gone;
    auto held = table.lock();
    ClientConnection* oldest = held->longest_waiting();
    if (!oldest) return false;
    held->take(*oldest, gone);
    return true;
  }

  void accept_waiting() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      bool full = false;
      bool room = true;
      {
        auto held = table.lock();
        full = held->open() >= limits.max_connections;
        room = !full || held->longest_waiting() != nullptr;
      }
      if (!room) {
        set_accepting(false);
        return;
      }
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address),
                               &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        // Out of descriptors or memory: an idle connection makes room, or accepting rests.
        if (close_longest_waiting()) continue;
        set_accepting(false);
        return;
      }
      // Only a connection actually waiting to be accepted costs another its place; what made room
      // is still there, since nothing but the poller closes what the poller holds.
      if (full) close_longest_waiting();
      add_connection(fd, peer_of(address, length));
    }
    set_accepting(true);
  }

  void add_connection(int fd, std::optional<PeerAddress> peer) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ClientConnection* added = nullptr;
    try {
      auto connection = std::make_unique<ClientConnection>(fd, peer);
      added = connection.get();
      auto held = table.lock();
      added->since = std::chrono::steady_clock::now();
      held->idle.push_back(std::move(connection));
      added->node = std::prev(held->idle.end());
    } catch (...) {
      // No memory for it: the connection, if made, closed as it went.
      if (!added) ::close(fd);
      return;
    }
    if (!arm(EPOLL_CTL_ADD, fd, added)) close_connection(*added);
  }

  void close_connection(ClientConnection& connection) {
    ConnectionList gone;
    table.lock()->take(connection, gone);
    if (accept_paused.load() || stopping.load()) wake();
  }

  // Reads what the client has sent into its buffer until its head is whole, then hands it to a
  // worker; a client that left is closed, one with more to send waits on.
  void on_readable(ClientConnection& connection) {
    for (;;) {
      const ssize_t got = ::recv(connection.fd, scratch.data(), scratch.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got <= 0) {
        close_connection(connection);
        return;
      }
      const auto bytes = static_cast<std::size_t>(got);
      auto space = connection.buffer.prepare(bytes);
      std::memcpy(space.data(), scratch.data(), bytes);
      connection.buffer.commit(bytes);
      // A head past the limit goes to a worker too, to be refused there.
      if (connection.head_complete() || connection.buffer.size() > limits.header_limit) {
        hand_off(connection);
        return;
      }
      if (connection.place == ClientConnection::Place::kIdle) {
        auto held = table.lock();
        connection.head_deadline = std::chrono::steady_clock::now() + limits.header_timeout;
        held->move(connection, ClientConnection::Place::kHead);
      }
      // A short read emptied the socket: waiting is cheaper than a read that finds nothing.
      if (bytes < scratch.size()) break;
    }
    if (!arm(EPOLL_CTL_MOD, connection.fd, &connection)) close_connection(connection);
  }

  void hand_off(ClientConnection& connection) {
    table.lock()->move(connection, ClientConnection::Place::kBusy);
    if (pool->submit(connection)) return;
    // Out of threads: this client is told so, and those already served keep theirs.
    turn_away(connection.fd);
    close_connection(connection);
  }

  // On a worker: serves the requests whose heads are in, then closes the connection or gives it
  // back to the poller to wait for its next request.
  void serve_connection(ClientConnection& connection) {
    bool keep = false;
    try {
      keep = Exchange(connection, *router, limits, stopping, watcher).run();
    } catch (...) {
      // Only setting up the exchange can get here; the connection closes.
    }
    if (!keep || stopping.load()) {
      close_connection(connection);
      return;
    }
    auto& buffer = connection.buffer;
    if (buffer.size() == 0 && buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
    bool armed = false;
    {
      auto held = table.lock();
      const auto now = std::chrono::steady_clock::now();
      connection.since = now;
      if (buffer.size() == 0) {
        connection.head_deadline = SteadyTime::max();
        held->move(connection, ClientConnection::Place::kIdle);
      } else {
        connection.head_deadline = now + limits.header_timeout;
        held->move(connection, ClientConnection::Place::kHead);
      }
      // Armed under the lock: once it is in the poller's lists the poller may close it, and a
      // closed descriptor's number may already belong to a new connection.
      armed = arm(EPOLL_CTL_MOD, connection.fd, &connection);
      if (!armed) held->move(connection, ClientConnection::Place::kBusy);
    }
    if (!armed) {
      close_connection(connection);
    } else if (accept_paused.load() || stopping.load()) {
      wake();
    }
  }

  // Closes what waited too long: idle connections at idle_timeout, heads at their deadline, and
  // when stopping every idle connection (a head begun is still read and answered). Returns how
  // long the poller may then sleep, until the first deadline of what it holds, or nullopt when
  // it is stopping and no connection is left.
  std::optional<int> expire(SteadyTime now, bool stopping_now) {
    ConnectionList gone;
    SteadyTime next = SteadyTime::max();
    {
      auto held = table.lock();
      auto& idle = held->idle;
      while (!idle.empty() && (stopping_now || idle.front()->since + limits.idle_timeout <= now)) {
        gone.splice(gone.end(), idle, idle.begin());
      }
      auto& heads = held->heads;
      while (!heads.empty() && heads.front()->head_deadline <= now) {
        gone.splice(gone.end(), heads, heads.begin());
      }
      if (stopping_now && held->open() == 0) return std::nullopt;
      if (!idle.empty()) next = idle.front()->since + limits.idle_timeout;
      if (!heads.empty()) next = std::min(next, heads.front()->head_deadline);
    }
    if (accept_paused.load()) next = std::min(next, now + kAcceptPause);
    if (stopping_now) next = std::min(next, now + kStopCheck);
    if (next == SteadyTime::max()) return -1;
    return millis_until(next, now);
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(
    std::string_view host, std::string_view port, ServerLimits limits, ThreadStarter start_thread) {
  auto impl = std::make_unique<Impl>();
  limits.max_connections =
      std::max<std::size_t>(1, std::min(limits.max_connections, connections_that_fit()));
  impl->limits = limits;
  impl->start_thread = std::move(start_thread);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected("cannot create wake descriptor");
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl->epoll_fd < 0) return std::unexpected("cannot create poller");

  std::uint16_t port_number = 0;
  {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::unexpected("invalid port " + std::string(port));
    }
    port_number = static_cast<std::uint16_t>(value);
  }
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto results = resolver.resolve(std::string(host), std::to_string(port_number),
                                  tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected("cannot resolve " + std::string(host) + ":" + std::string(port));
  for (const auto& entry : results) {
    tcp::acceptor acceptor(impl->io);
    acceptor.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(entry.endpoint(), ec);
    if (ec) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    acceptor.native_non_blocking(true, ec);
    if (ec) continue;
    impl->acceptor = std::move(acceptor);
    if (!impl->arm(EPOLL_CTL_ADD, impl->acceptor.native_handle(), &listener_tag, EPOLLIN) ||
        !impl->arm(EPOLL_CTL_ADD, impl->wake_fd, &wake_tag, EPOLLIN)) {
      return std::unexpected("cannot poll the listener");
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  }
  return std::unexpected("no address could be bound");
}

std::uint16_t HttpServer::local_port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::stop() {
  impl_->stopping.store(true);
  impl_->wake();
}

void HttpServer::serve(const Router& router) {
  Impl& impl = *impl_;
  impl.router = &router;
  impl.pool.emplace(impl.start_thread,
                    [&impl](ClientConnection& connection) { impl.serve_connection(connection); });
  std::array<epoll_event, 128> events{};
  bool listening = true;
  for (;;) {
    const bool stopping = impl.stopping.load();
    if (stopping && listening) {
      beast::error_code ignored;
      impl.acceptor.close(ignored);
      impl.accept_paused.store(false);
      listening = false;
    }
    const auto timeout = impl.expire(std::chrono::steady_clock::now(), stopping);
    if (!timeout) break;
    const int n =
        ::epoll_wait(impl.epoll_fd, events.data(), static_cast<int>(events.size()), *timeout);
    bool accept = false;
    // Connections first: only the poller closes a connection it holds, so none of these is
    // closed before its event is handled.
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listener_tag) {
        accept = true;
      } else if (tag == &wake_tag) {
        std::uint64_t drained;
        [[maybe_unused]] auto got = ::read(impl.wake_fd, &drained, sizeof drained);
      } else {
        impl.on_readable(*static_cast<ClientConnection*>(tag));
      }
    }
    if (listening && (accept || impl.accept_paused.load())) impl.accept_waiting();
  }
  impl.pool->close();
}

}  // namespace pellorin::platform
