/*
 * Runs the fake provider. One accept thread polls the listening socket and an eventfd, and hands
 * each accepted connection to its own thread. That thread reads requests with Beast, logs each
 * one, picks its action under a single mutex, then performs the Reply, Stream, Stall or Hangup.
 * The mutex guards the rules, the request log, the closed-connection times and the connection
 * list, and the condition variable wakes waiters whenever a request is logged or a peer close is
 * noted. Stopping sets a flag and makes the eventfd readable, shuts down open sockets and joins
 * every thread before the descriptors close.
 */
#include "support/fake_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

namespace pellorin::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Request bodies in tests can be large (long conversations, images); the router's own limits are
// what is under test, not ours.
constexpr std::uint64_t kMaxRequestBody = 512ull * 1024 * 1024;
// The head limit is raised the same way, so large test heads are not refused by the fake itself.
constexpr std::uint32_t kMaxRequestHead = 1024 * 1024;

std::string system_error_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A TCP socket bound to 127.0.0.1 on an ephemeral port, close-on-exec from birth so a child the
// test spawns meanwhile cannot keep it open.
int bind_loopback_socket(int extra_flags, std::uint16_t* port, bool reuse_address = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
  if (fd < 0) throw std::runtime_error(system_error_text("socket"));
  int on = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is read into the message before close, which could change it.
    std::string error = system_error_text("bind 127.0.0.1");
    ::close(fd);
    throw std::runtime_error(error);
  }
  *port = ntohs(address.sin_port);
  return fd;
}

std::optional<std::string> body_model(const std::string& body) {
  // Parsing without exceptions gives a discarded value for text that is not JSON, and that value
  // is not an object, so the result is nothing.
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  auto it = json.find("model");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Every member the rule sets must hold; with model set, a body that is not JSON or has no string
// "model" never matches, because nothing is unequal to the wanted name.
bool rule_matches(const Match& match, const RecordedRequest& request) {
  if (match.method && *match.method != request.method) return false;
  if (match.path && *match.path != request.path) return false;
  if (match.path_prefix && !request.path.starts_with(*match.path_prefix)) return false;
  if (match.target && *match.target != request.target) return false;
  if (match.authorization && request.headers.get("authorization") != match.authorization) {
    return false;
  }
  if (match.model && body_model(request.body) != match.model) return false;
  return true;
}

Reply no_rule_reply(const RecordedRequest& request) {
  std::string text = "fake upstream: no rule matches " + request.method + " " + request.target;
  if (auto model = body_model(request.body)) text += " (model \"" + *model + "\")";
  return Reply{.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = text + "\n"};
}

template <class Message>
void add_headers(Message& message, const Headers& headers) {
  for (const auto& [name, value] : headers) message.insert(name, value);
}

}  // namespace

class FakeUpstream::Impl {
 public:
  // The listening socket is non-blocking, so an accept after poll returns at once if the pending
  // connection has vanished, instead of blocking the loop past a stop.
  Impl() {
    listen_fd_ = bind_loopback_socket(SOCK_NONBLOCK, &port_);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // When eventfd fails, stop_fd_ is -1, and close_fds closes only the descriptors that exist.
    if (stop_fd_ < 0 || ::listen(listen_fd_, SOMAXCONN) != 0) {
      std::string error = system_error_text("listen");
      close_fds();
      throw std::runtime_error(error);
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    // The flag is set before the eventfd is written, so a woken thread sees it: is_peer_gone stops
    // counting errors as peer closes, and wait_peer returns kStopping.
    stopping_ = true;
    std::uint64_t one = 1;
    // Nothing ever reads the eventfd, so it stays readable and wakes every later poll as well.
    [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
    // The accept thread is joined first, so no connection can be added while the list is walked.
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (auto& connection : connections_) {
        // Wakes a thread blocked reading or writing; the waits between pieces see stop_fd_.
        if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
        threads.push_back(std::move(connection.thread));
      }
    }
    // Joined outside the lock, because each serve takes mutex_ as it finishes.
    for (auto& thread : threads) thread.join();
    // Closed only after every thread has returned, since they all poll stop_fd_.
    close_fds();
  }

  std::uint16_t port() const { return port_; }

  void add_rule(Rule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(rule));
  }

  void clear_rules() {
    std::lock_guard lock(mutex_);
    rules_.clear();
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

  bool wait_for_close(std::uint64_t connection_id, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_.contains(connection_id); });
  }

  bool closed_by_peer(std::uint64_t connection_id) const {
    std::lock_guard lock(mutex_);
    return closed_.contains(connection_id);
  }

  std::uint64_t streamed_bytes() const { return streamed_bytes_.load(); }

 private:
  struct Connection {
    std::uint64_t id = 0;
    int fd = -1;  // -1 once the connection's thread is closing it, so it is never shut down late
    bool done = false;
    std::thread thread;
  };

  enum class Wait { kElapsed, kPeerGone, kStopping };
  enum class Next { kKeepAlive, kClose, kPeerGone };

  void close_fds() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    listen_fd_ = stop_fd_ = -1;
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, is retried.
      if (::poll(fds, 2, -1) < 0) continue;
      // Stopping is checked before accept, so a pending connection is not taken once the server
      // stops.
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int on = 1;
      // Each piece of a stream must leave at once, not wait for the next one.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // Joins the threads of finished connections, so the list does not grow for the whole life of
      // the fake.
      reap_finished();
      std::lock_guard lock(mutex_);
      auto& connection = connections_.emplace_back();
      connection.id = ++last_connection_id_;
      connection.fd = fd;
      try {
        // The entry is added under the lock before its thread starts, so serve's final lookup by
        // id finds it.
        connection.thread = std::thread([this, id = connection.id, fd] { serve(id, fd); });
      } catch (const std::system_error&) {
        ::close(fd);
        connections_.pop_back();
      }
    }
  }

  void reap_finished() {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done) {
          finished.push_back(std::move(it->thread));
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& thread : finished) thread.join();
  }

  void serve(std::uint64_t id, int fd) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    // If assign fails, the socket does not own fd, which is then closed directly below.
    socket.assign(tcp::v4(), fd, ec);
    if (!ec) {
      try {
        serve_requests(id, socket);
      } catch (const std::exception&) {
        // A rule the serializer cannot express (a status above 999, say): drop the connection.
      }
    }
    {
      std::lock_guard lock(mutex_);
      for (auto& connection : connections_) {
        if (connection.id == id) {
          // fd is cleared under the lock before the close, so the destructor cannot shut down a
          // descriptor number the kernel has already reused.
          connection.fd = -1;
          connection.done = true;
        }
      }
    }
    if (ec) {
      ::close(fd);
    } else {
      socket.close(ec);
    }
  }

  void serve_requests(std::uint64_t id, tcp::socket& socket) {
    // The buffer outlives each request, so it keeps bytes already read of a following pipelined
    // request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A new parser each round, since one parser reads a single message.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      parser.header_limit(kMaxRequestHead);
      boost::system::error_code ec;
      http::read_header(socket, buffer, parser, ec);
      // A client that sent Expect: 100-continue waits for this interim reply before sending its
      // body, so the reply goes out before the body is read.
      if (!ec && parser.get()[http::field::expect] == "100-continue") {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        http::write(socket, go_on, ec);
      }
      if (!ec) http::read(socket, buffer, parser, ec);
      if (ec) {
        if (is_peer_gone(ec)) note_peer_close(id);
        return;
      }
      auto request = parser.release();
      bool keep_alive = request.keep_alive();
      Action action = log_and_choose(id, request);
      // Calls the perform overload that matches the chosen action's type.
      Next next = std::visit([&](const auto& a) { return perform(a, socket, keep_alive); }, action);
      if (next == Next::kPeerGone) note_peer_close(id);
      // Only a reply that leaves the connection open goes on to read another request.
      if (next != Next::kKeepAlive) return;
    }
  }

  bool is_peer_gone(const boost::system::error_code& ec) const {
    // While stopping, these errors come from the server's own shutdown, not from the peer.
    if (stopping_) return false;
    return ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
  }

  Action log_and_choose(std::uint64_t id, const http::request<http::string_body>& request) {
    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    // With no '?', find gives npos and substr keeps the whole target; "/v1/x?a=1" gives "/v1/x".
    record.path = record.target.substr(0, record.target.find('?'));
    for (const auto& field : request) {
      record.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    record.body = request.body();
    record.arrival = Clock::now();
    record.connection_id = id;

    // Matching, removing a once rule and logging all happen under one lock, so two connections
    // cannot both take a once rule.
    std::lock_guard lock(mutex_);
    Action action = no_rule_reply(record);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      if (!rule_matches(it->match, record)) continue;
      // The action is copied before a once rule is erased, and the loop breaks at once, so the
      // erased iterator is not used again.
      action = it->action;
      if (it->once) rules_.erase(it);
      break;
    }
    requests_.push_back(std::move(record));
    // Wakes wait_for_requests and wait_for_close, which share this condition variable.
    changed_.notify_all();
    return action;
  }

  Next perform(const Reply& reply, tcp::socket& socket, bool keep_alive) {
    // The delay comes first; a peer that hangs up during it ends the connection with nothing
    // written.
    if (Wait w = wait_peer(socket, reply.delay); w != Wait::kElapsed) return gone_or_stop(w);
    http::response<http::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(reply.status));
    add_headers(response, reply.headers);
    if (!response.count(http::field::content_length) &&
        !response.count(http::field::transfer_encoding)) {
      response.content_length(reply.body.size());
    }
    // The request's keep-alive applies unless the rule set its own Connection header, and the
    // final value decides whether the connection stays open.
    if (!response.count(http::field::connection)) response.keep_alive(keep_alive);
    response.body() = reply.body;
    boost::system::error_code ec;
    http::write(socket, response, ec);
    if (ec) return Next::kPeerGone;
    return response.keep_alive() ? Next::kKeepAlive : Next::kClose;
  }

  Next perform(const Stream& stream, tcp::socket& socket, bool keep_alive) {
    http::response<http::empty_body> head;
    head.version(11);
    head.result(static_cast<unsigned>(stream.status));
    add_headers(head, stream.headers);
    // chunked(true) puts Transfer-Encoding: chunked in the head whatever the rule's headers say.
    head.chunked(true);
    if (!head.count(http::field::connection)) head.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{head};
    boost::system::error_code ec;
    http::write_header(socket, serializer, ec);
    if (ec) return Next::kPeerGone;
    for (const auto& piece : stream.pieces) {
      if (Wait w = wait_peer(socket, piece.delay); w != Wait::kElapsed) return gone_or_stop(w);
      if (piece.bytes.empty()) continue;
      asio::write(socket, http::make_chunk(asio::buffer(piece.bytes)), ec);
      if (ec) return Next::kPeerGone;
      // Counts payload bytes only, not the chunk framing around them.
      streamed_bytes_.fetch_add(piece.bytes.size());
    }
    // Returning without the last chunk makes serve close the socket, so the client sees a body cut
    // short.
    if (stream.close_mid_body) return Next::kClose;
    // The ending is written by hand: a zero-size chunk, one line per trailer, then an empty line.
    std::string last = "0\r\n";
    for (const auto& [name, value] : stream.trailers) last += name + ": " + value + "\r\n";
    last += "\r\n";
    asio::write(socket, asio::buffer(last), ec);
    if (ec) return Next::kPeerGone;
    return head.keep_alive() ? Next::kKeepAlive : Next::kClose;
  }

  Next perform(const Stall&, tcp::socket& socket, bool) {
    // With no duration, the wait ends only when the peer goes or the server stops, never as
    // elapsed.
    return gone_or_stop(wait_peer(socket, std::nullopt));
  }

  Next perform(const Hangup&, tcp::socket&, bool) { return Next::kClose; }

  Next gone_or_stop(Wait wait) const {
    // kStopping closes just as kClose does, but it is not recorded as a peer close.
    return wait == Wait::kPeerGone ? Next::kPeerGone : Next::kClose;
  }

  // Sleeps for `duration` (forever when absent) but returns early when the peer hangs up or the
  // server stops, so a test that closes its end is seen at once rather than at the next write.
  Wait wait_peer(tcp::socket& socket, std::optional<std::chrono::milliseconds> duration) const {
    auto deadline = Clock::now() + duration.value_or(std::chrono::milliseconds(0));
    for (;;) {
      if (stopping_) return Wait::kStopping;
      int timeout_ms = -1;
      if (duration) {
        // Rounded up, so a remainder under a millisecond (say 0.4 ms) polls for 1 ms rather than
        // 0, which would spin; a remainder of 0 or less means the delay is over.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Wait::kElapsed;
        timeout_ms = static_cast<int>(left.count());
      }
      // POLLRDHUP reports that the peer shut down its side; POLLIN is not asked for, so data from
      // the peer, such as a pipelined request, does not end the wait.
      pollfd fds[2] = {{socket.native_handle(), POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
      // A poll timeout returns 0, and the next pass then finds the deadline has passed.
      if (::poll(fds, 2, timeout_ms) < 0) continue;
      if (fds[1].revents != 0) return Wait::kStopping;
      if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return Wait::kPeerGone;
    }
  }

  void note_peer_close(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // emplace keeps the first time if the same id is noted twice.
    closed_.emplace(id, Clock::now());
    changed_.notify_all();
  }

  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // becomes readable, for good, when the server stops
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> streamed_bytes_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Rule> rules_;
  std::vector<RecordedRequest> requests_;
  // The ids of connections whose peer closed, each with the time it was noted.
  std::map<std::uint64_t, Clock::time_point> closed_;
  // std::list keeps elements in place, so the reference from emplace_back stays valid and erasing
  // one entry moves no other.
  std::list<Connection> connections_;
  // Pre-incremented, so the first connection id is 1.
  std::uint64_t last_connection_id_ = 0;

  std::thread accept_thread_;
};

FakeUpstream::FakeUpstream() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, since unique_ptr must see the full type to destroy it.
FakeUpstream::~FakeUpstream() = default;

std::uint16_t FakeUpstream::port() const { return impl_->port(); }

std::string FakeUpstream::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string FakeUpstream::refused_url() {
  // Bound but never listening: the kernel answers every connection attempt with a reset. The
  // socket lives as long as the process. Without SO_REUSEADDR on it, no other socket can bind
  // the port; with it, a server that sets the option (a router under test) could take it over,
  // since Linux lets such sockets share a port nobody listens on.
  static const std::uint16_t port = [] {
    // The initializer of a function-local static runs once, so a single port is bound however many
    // tests ask for it.
    std::uint16_t bound_port = 0;
    bind_loopback_socket(0, &bound_port, /*reuse_address=*/false);
    return bound_port;
  }();
  return "http://127.0.0.1:" + std::to_string(port);
}

void FakeUpstream::add_rule(Rule rule) { impl_->add_rule(std::move(rule)); }
void FakeUpstream::clear_rules() { impl_->clear_rules(); }
std::vector<RecordedRequest> FakeUpstream::requests() const { return impl_->requests(); }

bool FakeUpstream::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait_for_requests(count, timeout);
}

bool FakeUpstream::wait_for_close(std::uint64_t connection_id,
                                  std::chrono::milliseconds timeout) const {
  return impl_->wait_for_close(connection_id, timeout);
}

bool FakeUpstream::closed_by_peer(std::uint64_t connection_id) const {
  return impl_->closed_by_peer(connection_id);
}

std::uint64_t FakeUpstream::streamed_bytes() const { return impl_->streamed_bytes(); }

}  // namespace pellorin::testing
