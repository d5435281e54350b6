#include "platform/http_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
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
#include <map>
#include <mutex>
#include <thread>

#include "platform/hangup_watcher.hpp"
#include "platform/saturating.hpp"

namespace pellorin::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::chrono::milliseconds kStopCheck{200};
// How long the accept loop rests after a connection it could not serve, so that running out of
// descriptors or threads does not turn into a busy loop.
constexpr std::chrono::milliseconds kAcceptPause{20};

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

// Waits until the socket is ready for `events`, the deadline passes, or (when `stop` is given
// and set) the server stops. Returns true when ready.
bool wait_ready(int fd, short events, SteadyTime deadline, const std::atomic<bool>* stop) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (stop && stop->load()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    int timeout = static_cast<int>(std::min(left, kStopCheck).count()) + 1;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool wait_readable(int fd, SteadyTime deadline, const std::atomic<bool>* stop) {
  return wait_ready(fd, POLLIN, deadline, stop);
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
    if (!wait_ready(fd, POLLOUT, next_deadline(), nullptr)) return asio::error::timed_out;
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
// accept loop, then closes the connection.
void turn_away(tcp::socket& socket) noexcept {
  const int fd = socket.native_handle();
  send_all(fd, asio::buffer(kNoThreadReply.data(), kNoThreadReply.size()),
           [] { return SteadyTime{}; });
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // What the client has sent already is read away, so that the close does not answer it with a
  // reset that could discard the 503 before the client reads it.
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  socket.close(ignored);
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

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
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

}  // namespace

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ServerLimits limits;
  ThreadStarter start_thread;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t active = 0;

  HangupWatcher watcher;

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Hands the connection to a thread of its own; false when none could be started, the socket
  // then still open here.
  bool start_connection(const std::shared_ptr<tcp::socket>& socket, const Router& router) noexcept;
  void connection_closed();
};

namespace {

// One client connection: reads requests one after another and answers each.
class Connection final : public BodyReader {
 public:
  Connection(tcp::socket socket, const Router& router, const ServerLimits& limits,
             const std::atomic<bool>& stopping, HangupWatcher& watcher)
      : socket_(std::move(socket)),
        router_(router),
        limits_(limits),
        stopping_(stopping),
        watcher_(watcher) {}

  void run() {
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    for (;;) {
      bool again = false;
      try {
        again = serve_one();
      } catch (...) {
        // A handler or a library failed in a way nothing below caught: this request gets a 500
        // if it can, its connection closes, and every other connection is served on.
        fail_request();
      }
      if (!again) break;
    }
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::expected<std::string, Error> read(std::size_t limit) override {
    // The head was parsed without a limit, so a declared length is checked here; a chunked body
    // is checked by the parser as it grows.
    auto declared = body_parser_->content_length();
    if (declared && *declared > limit) return std::unexpected(Error{Failure::kTooLarge, {}});
    body_parser_->body_limit(limit);
    if (expects_continue_ && !body_parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto ec = send_all(socket_.native_handle(), asio::buffer(kContinue.data(), kContinue.size()),
                         stall_deadline());
      if (ec) return std::unexpected(Error{Failure::kBroken, ec.message()});
    }
    // A declared length is what the client promised to send; only a chunked body, which
    // declares none, may take as long as the route's limit would.
    const std::size_t expected = declared ? static_cast<std::size_t>(*declared) : limit;
    auto ec = feed(
        *body_parser_, [this] { return body_parser_->is_done(); },
        within(total_deadline(expected)));
    if (ec == http::error::body_limit) return std::unexpected(Error{Failure::kTooLarge, {}});
    if (ec) return std::unexpected(Error{Failure::kBroken, ec.message()});
    body_read_ = true;
    return std::move(body_parser_->get().body());
  }

  // True once the reply's status line may have reached the client: after that a failure can only
  // close the connection. A reply whose head cannot even be built has not started.
  bool reply_started() const { return reply_started_; }

  // Answers 500 when nothing of the reply was written yet; the connection closes either way.
  void fail_request() noexcept {
    if (reply_started_) return;
    try {
      write_plain(500, "Internal Server Error");
    } catch (...) {
    }
  }

 private:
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
    for (;;) {
      if (done()) return {};
      if (buffer_.size() > 0) {
        beast::error_code ec;
        auto used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != http::error::need_more) return ec;
        if (!ec && used > 0) continue;
      }
      if (!wait_readable(socket_.native_handle(), next_deadline(), nullptr)) {
        return asio::error::timed_out;
      }
      beast::error_code ec;
      auto got = socket_.read_some(buffer_.prepare(64 * 1024), ec);
      if (ec) return ec;
      buffer_.commit(got);
    }
  }

  // Reads and answers one request; false when the connection should close.
  bool serve_one() {
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    head.body_limit(boost::none);
    reply_started_ = false;
    // A kept-alive connection waits for its next request until the idle time-out (or the
    // server's stop); the head's own deadline is fixed when its first byte is in.
    if (buffer_.size() == 0 &&
        !wait_readable(socket_.native_handle(),
                       std::chrono::steady_clock::now() + limits_.idle_timeout, &stopping_)) {
      return false;
    }
    const auto head_deadline = std::chrono::steady_clock::now() + limits_.header_timeout;
    auto ec = feed(
        head, [&] { return head.is_header_done(); }, [&] { return head_deadline; });
    if (ec) {
      // Timeouts, a client that left and a stopping server close quietly; a malformed head gets
      // an answer before the close.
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
      request.headers.add(lower_ascii(field.name_string()), std::string(field.value()));
    }
    beast::error_code peer_error;
    auto peer = socket_.remote_endpoint(peer_error);
    if (!peer_error) request.peer = PeerAddress{to_ip_address(peer.address()), peer.port()};
    auto expect = request.headers.get("expect");
    expects_continue_ = expect && lower_ascii(*expect) == "100-continue";
    bool keep_alive = message.keep_alive();

    HttpReply reply;
    {
      auto registration = watcher_.watch(socket_.native_handle(), request.cancel);
      reply = router_.dispatch(request, this);
      // The body was not taken: the connection cannot be reused.
      if (!body_read_) keep_alive = false;
      if (stopping_.load()) keep_alive = false;
      bool head_only = request.method == "HEAD";
      if (reply.is_stream()) {
        return write_stream(reply, request, keep_alive, head_only) && keep_alive;
      }
      if (!write_whole(reply, keep_alive, head_only)) return false;
    }
    return keep_alive;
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
    return !write_message(socket_.native_handle(), serializer, head_only, deadline);
  }

  bool write_stream(HttpReply& reply, HttpRequest& request, bool keep_alive, bool head_only) {
    auto stream = std::move(std::get<ReplyStreamPtr>(reply.body));
    http::response<http::empty_body> message{static_cast<http::status>(reply.status), 11};
    copy_headers(reply, message, keep_alive);
    message.chunked(true);
    http::response_serializer<http::empty_body> serializer{message};
    const int fd = socket_.native_handle();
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

  tcp::socket socket_;
  const Router& router_;
  const ServerLimits& limits_;
  const std::atomic<bool>& stopping_;
  HangupWatcher& watcher_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  bool body_read_ = false;
  bool expects_continue_ = false;
  bool reply_started_ = false;
};

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

bool HttpServer::Impl::start_connection(const std::shared_ptr<tcp::socket>& socket,
                                        const Router& router) noexcept {
  try {
    auto work = [this, &router, socket] {
      try {
        Connection(std::move(*socket), router, limits, stopping, watcher).run();
      } catch (...) {
        // Only setting up or closing the socket can get here; the connection is gone either way.
      }
      connection_closed();
    };
    if (start_thread) return start_thread(std::move(work));
    std::thread(std::move(work)).detach();
    return true;
  } catch (...) {
    // No thread to be had (std::system_error) or no memory for one.
    return false;
  }
}

void HttpServer::Impl::connection_closed() {
  std::lock_guard lock(mutex);
  --active;
  changed.notify_all();
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(
    std::string_view host, std::string_view port, ServerLimits limits, ThreadStarter start_thread) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->start_thread = std::move(start_thread);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected("cannot create wake descriptor");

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
    impl->acceptor = std::move(acceptor);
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
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->wake_fd, &one, sizeof one);
  impl_->changed.notify_all();
}

void HttpServer::serve(const Router& router) {
  Impl& impl = *impl_;
  while (!impl.stopping.load()) {
    {
      std::unique_lock lock(impl.mutex);
      impl.changed.wait(
          lock, [&] { return impl.active < impl.limits.max_connections || impl.stopping.load(); });
    }
    if (impl.stopping.load()) break;
    pollfd fds[2] = {{impl.acceptor.native_handle(), POLLIN, 0}, {impl.wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n <= 0 || (fds[1].revents & POLLIN)) continue;
    // Shared with the connection's thread, so that when no thread can be started the socket is
    // still here to be answered.
    std::shared_ptr<tcp::socket> socket;
    beast::error_code ec;
    try {
      socket = std::make_shared<tcp::socket>(impl.io);
    } catch (const std::bad_alloc&) {
      ec = asio::error::no_memory;
    }
    if (!ec) impl.acceptor.accept(*socket, ec);
    if (ec) {
      // Out of descriptors and the like: pause briefly rather than spin.
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    {
      std::lock_guard lock(impl.mutex);
      ++impl.active;
    }
    if (!impl.start_connection(socket, router)) {
      // Out of threads: this client is told so, and those already served keep their threads.
      turn_away(*socket);
      impl.connection_closed();
      std::this_thread::sleep_for(kAcceptPause);
    }
  }
  beast::error_code ec;
  impl.acceptor.close(ec);
  std::unique_lock lock(impl.mutex);
  impl.changed.wait(lock, [&] { return impl.active == 0; });
}

}  // namespace pellorin::platform
