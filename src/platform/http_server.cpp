#include "platform/http_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/hangup_watcher.hpp"

namespace pellorin::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::chrono::milliseconds kStopCheck{200};

// The time a body of `limit` bytes may take at `rate` bytes per second.
std::chrono::milliseconds body_allowance(std::size_t limit, std::size_t rate) {
  const std::size_t per_second = std::max<std::size_t>(rate, 1);
  const std::size_t seconds = limit / per_second + 1;
  constexpr std::size_t kCap = 7 * 24 * 3600;  // keeps the deadline far from overflow
  return std::chrono::seconds(std::min(seconds, kCap));
}

// Waits until the socket is readable, the deadline passes, or (when `stop` is given and set)
// the server stops. Returns true when readable.
bool wait_readable(int fd, SteadyTime deadline, const std::atomic<bool>* stop) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (stop && stop->load()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    int timeout = static_cast<int>(std::min(left, kStopCheck).count()) + 1;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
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
  int wake_fd = -1;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t active = 0;

  HangupWatcher watcher;

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void serve_connection(tcp::socket socket, const Router& router);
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
    timeval send_timeout{static_cast<time_t>(limits_.io_timeout.count() / 1000),
                         static_cast<suseconds_t>((limits_.io_timeout.count() % 1000) * 1000)};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout,
                 sizeof send_timeout);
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
      beast::error_code ec;
      asio::write(socket_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return std::unexpected(Error{Failure::kBroken, ec.message()});
    }
    const auto body_deadline = std::chrono::steady_clock::now() + limits_.io_timeout +
                               body_allowance(limit, limits_.min_body_rate);
    auto ec = feed(
        *body_parser_, [this] { return body_parser_->is_done(); },
        [&] {
          return std::min(std::chrono::steady_clock::now() + limits_.io_timeout, body_deadline);
        });
    if (ec == http::error::body_limit) return std::unexpected(Error{Failure::kTooLarge, {}});
    if (ec) return std::unexpected(Error{Failure::kBroken, ec.message()});
    body_read_ = true;
    return std::move(body_parser_->get().body());
  }

  // True once the reply's status line may have reached the client: after that a failure can only
  // close the connection.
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
    reply_started_ = true;
    http::response<http::string_body> message{static_cast<http::status>(reply.status), 11};
    copy_headers(reply, message, keep_alive);
    message.body() = std::move(std::get<std::string>(reply.body));
    message.prepare_payload();
    beast::error_code ec;
    http::response_serializer<http::string_body> serializer{message};
    if (head_only) {
      http::write_header(socket_, serializer, ec);
    } else {
      http::write(socket_, serializer, ec);
    }
    return !ec;
  }

  bool write_stream(HttpReply& reply, HttpRequest& request, bool keep_alive, bool head_only) {
    auto stream = std::move(std::get<ReplyStreamPtr>(reply.body));
    reply_started_ = true;
    http::response<http::empty_body> message{static_cast<http::status>(reply.status), 11};
    copy_headers(reply, message, keep_alive);
    message.chunked(true);
    http::response_serializer<http::empty_body> serializer{message};
    beast::error_code ec;
    http::write_header(socket_, serializer, ec);
    if (ec) {
      request.cancel.cancel();
      return false;
    }
    if (head_only) {
      asio::write(socket_, http::make_chunk_last(), ec);
      return !ec;
    }
    for (;;) {
      auto step = stream->next(std::chrono::steady_clock::now() + limits_.stream_poll);
      switch (step.kind) {
        case StreamStep::Kind::kChunk:
          if (step.bytes.empty()) break;
          asio::write(socket_, http::make_chunk(asio::buffer(step.bytes)), ec);
          if (ec) {
            request.cancel.cancel();
            return false;
          }
          break;
        case StreamStep::Kind::kEnd:
          asio::write(socket_, http::make_chunk_last(), ec);
          return !ec;
        case StreamStep::Kind::kError:
          return false;
        case StreamStep::Kind::kPending:
          if (request.cancel.is_cancelled()) return false;
          break;
      }
    }
  }

  void write_plain(unsigned status, std::string_view text) {
    reply_started_ = true;
    http::response<http::string_body> message{static_cast<http::status>(status), 11};
    message.set(http::field::content_type, "text/plain; charset=utf-8");
    message.keep_alive(false);
    message.body() = std::string(text);
    message.prepare_payload();
    beast::error_code ec;
    http::write(socket_, message, ec);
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

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(std::string_view host,
                                                                         std::string_view port,
                                                                         ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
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
    beast::error_code ec;
    tcp::socket socket(impl.io);
    impl.acceptor.accept(socket, ec);
    if (ec) {
      // Out of descriptors and the like: pause briefly rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    {
      std::lock_guard lock(impl.mutex);
      ++impl.active;
    }
    std::thread([&impl, &router, socket = std::move(socket)]() mutable {
      try {
        Connection(std::move(socket), router, impl.limits, impl.stopping, impl.watcher).run();
      } catch (...) {
        // Only setting up or closing the socket can get here; the connection is gone either way.
      }
      std::lock_guard lock(impl.mutex);
      --impl.active;
      impl.changed.notify_all();
    }).detach();
  }
  beast::error_code ec;
  impl.acceptor.close(ec);
  std::unique_lock lock(impl.mutex);
  impl.changed.wait(lock, [&] { return impl.active == 0; });
}

}  // namespace pellorin::platform
