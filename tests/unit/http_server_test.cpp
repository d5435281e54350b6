#include "platform/http_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/http2_session.hpp"
#include "platform/text.hpp"
#include "support/eventually.hpp"
#include "support/h2_client.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A stream whose pieces the test releases one at a time.
class ScriptedStream final : public ReplyStream {
 public:
  explicit ScriptedStream(std::shared_ptr<std::atomic<int>> released,
                          std::vector<std::string> pieces,
                          std::shared_ptr<std::atomic<bool>> destroyed)
      : released_(std::move(released)),
        pieces_(std::move(pieces)),
        destroyed_(std::move(destroyed)) {}
  ~ScriptedStream() override { destroyed_->store(true); }

  StreamStep next(MonotonicTime deadline) override {
    while (std::chrono::steady_clock::now() < deadline) {
      if (next_ == pieces_.size()) return StreamStep::end();
      if (static_cast<std::size_t>(released_->load()) > next_) {
        return StreamStep::chunk(pieces_[next_++]);
      }
      std::this_thread::sleep_for(1ms);
    }
    return StreamStep::pending();
  }

 private:
  std::shared_ptr<std::atomic<int>> released_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::shared_ptr<std::atomic<bool>> destroyed_;
};

// A header value longer than an HTTP head can carry.
const std::string kOverlongHeaderValue(70'000, 'm');

// True when the server closes the connection within `limit` without sending anything more.
bool closed_by_server(tcp::socket& socket, std::chrono::milliseconds limit = 2s) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) == 0;
}

// The /wide-stream reply: two pieces, each more than the server sends in one go.
constexpr std::size_t kWideStreamPieces = 2;
constexpr std::size_t kWideStreamPiece = 20'000'000;

class ServerFixture : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}, ThreadStarter start_thread = {}, FaultProbe probe = {}) {
    router_.route("/hello", "GET", [](HttpRequest& r) {
      auto reply = HttpReply::json(200, "{\"path\":\"" + r.path + "\"}");
      reply.headers.add("x-peer", r.peer ? r.peer->address.to_string() : "none");
      return reply;
    });
    router_.route("/echo", "POST", [](HttpRequest& r) { return HttpReply::json(200, r.body); });
    router_.route("/stream", "GET", [this](HttpRequest& r) {
      {
        // Many streams may be answered at once over one HTTP/2 connection.
        std::lock_guard lock(cancel_mutex_);
        cancel_of_stream_ = r.cancel;
      }
      HttpReply reply;
      reply.headers.add("content-type", "text/event-stream");
      reply.body = ReplyStreamPtr(std::make_unique<ScriptedStream>(
          released_, std::vector<std::string>{"a", "bc", "d"}, stream_destroyed_));
      return reply;
    });
    router_.json_route("/json", "POST", [this](HttpRequest&, Json body) {
      ++json_handled_;
      return HttpReply::json(200, to_compact(body));
    });
    router_.route("/throws", "GET", [](HttpRequest&) -> HttpReply {
      throw std::runtime_error("a handler that fails");
    });
    router_.route(
        "/roomy", "POST", [](HttpRequest& r) { return HttpReply::json(200, r.body); }, 1 << 20);
    router_.route("/large", "GET", [this](HttpRequest& r) {
      remember_token(r.cancel);
      return HttpReply::json(200, std::string(large_reply_size_, 'x'));
    });
    // A streamed reply whose one piece is larger than an HTTP/2 stream's first window.
    router_.route("/large-stream", "GET", [this](HttpRequest& r) {
      remember_token(r.cancel);
      HttpReply reply;
      reply.body = ReplyStreamPtr(std::make_unique<ScriptedStream>(
          released_, std::vector<std::string>{std::string(100'000, 'y')}, stream_destroyed_));
      return reply;
    });
    // A streamed reply whose first piece is far more than a client that does not read takes,
    // and far less than the kernel's send buffer; the rest waits for a release.
    router_.route("/open-stream", "GET", [this](HttpRequest&) {
      HttpReply reply;
      reply.body = ReplyStreamPtr(std::make_unique<ScriptedStream>(
          released_, std::vector<std::string>{std::string(200'000, 'o'), "!"}, stream_destroyed_));
      return reply;
    });
    // A streamed reply whose pieces are more than a socket takes at once.
    router_.route("/big-stream", "GET", [this](HttpRequest&) {
      HttpReply reply;
      reply.body = ReplyStreamPtr(std::make_unique<ScriptedStream>(
          released_,
          std::vector<std::string>{"<", std::string(3'000'000, 'y'), std::string(2'000'000, 'z'),
                                   ">"},
          stream_destroyed_));
      return reply;
    });
    // A streamed reply far larger than the server sends in one go, as fast as it can be pulled.
    router_.route("/wide-stream", "GET", [this](HttpRequest&) {
      HttpReply reply;
      reply.body = ReplyStreamPtr(std::make_unique<ScriptedStream>(
          released_,
          std::vector<std::string>(kWideStreamPieces, std::string(kWideStreamPiece, 'w')),
          stream_destroyed_));
      return reply;
    });
    router_.route("/overlong-head", "GET", [](HttpRequest&) {
      auto reply = HttpReply::json(200, "{}");
      reply.headers.add("x-model", kOverlongHeaderValue);
      return reply;
    });
    router_.route("/overlong-head-stream", "GET", [this](HttpRequest&) {
      HttpReply reply;
      reply.headers.add("x-model", kOverlongHeaderValue);
      reply.body = ReplyStreamPtr(std::make_unique<ScriptedStream>(
          released_, std::vector<std::string>{"a"}, stream_destroyed_));
      return reply;
    });
    router_.route(
        "/bodiless", "GET", [](HttpRequest&) { return HttpReply::json(200, "{}"); }, 0);
    router_.route("/gated", "POST", [](HttpRequest& r) { return HttpReply::json(200, r.body); });
    router_.layer([](HttpRequest& r, const Next& next) {
      if (r.path == "/gated" && !r.headers.contains("x-key")) return HttpReply::empty(401);
      return next(r);
    });
    router_.body_limit(16);
    // Added after the layer, so no layer guards it: its requests never pass a gate.
    router_.route("/unguarded", "GET", [this](HttpRequest&) {
      ++unguarded_served_;
      return HttpReply::json(200, std::string(large_reply_size_, 'x'));
    });
    // A millisecond's work, and the port of the client it was for.
    router_.route("/paced", "GET", [this](HttpRequest& r) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(cancel_mutex_);
      paced_peers_.push_back(r.peer ? r.peer->port : 0);
      return HttpReply::json(200, "{}");
    });
    auto bound =
        HttpServer::bind("127.0.0.1", "0", limits, std::move(start_thread), std::move(probe));
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = std::move(*bound);
    serving_ = std::thread([this, served = std::move(served_)]() mutable {
      server_->serve(router_);
      served.set_value();
    });
  }

  // Whether serve() has returned within `limit`: a stop that never ends fails the test instead
  // of hanging it.
  bool serve_returns_within(std::chrono::milliseconds limit) {
    return serve_ended_.wait_for(limit) == std::future_status::ready;
  }

  // A server that does not end after the stop, the test's clients gone, would hang the run: it
  // ends it with a message instead.
  void TearDown() override {
    if (server_) server_->stop();
    if (!serving_.joinable()) return;
    if (!serve_returns_within(60s)) {
      std::cerr << "FATAL: " << ::testing::UnitTest::GetInstance()->current_test_info()->name()
                << ": serving did not end within 60 s of the stop\n";
      std::abort();
    }
    serving_.join();
  }

  tcp::socket connect() {
    tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->local_port()});
    return socket;
  }

  static void send(tcp::socket& socket, std::string_view text) {
    asio::write(socket, asio::buffer(text.data(), text.size()));
  }

  // Reads until the server closes the connection. A server that has not closed it after `limit`
  // fails the test (and the bytes so far are returned) instead of hanging it.
  static std::string read_all(tcp::socket& socket, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "the server did not close the connection within " << limit.count()
                      << " ms; it sent " << out.size() << " bytes";
        return out;
      }
      auto n = socket.read_some(asio::buffer(buf), ec);
      if (ec) return out;
      out.append(buf, n);
    }
  }

  // A request that passes the gate, on the keyed client's kept-alive connection.
  static constexpr std::string_view kKeyedRequest =
      "POST /gated HTTP/1.1\r\nHost: a\r\nx-key: k\r\nContent-Length: 2\r\n\r\nok";

  // Whether a keyed request on `keyed` is answered; false when the connection was closed.
  static bool keyed_request_served(tcp::socket& keyed) {
    boost::system::error_code ec;
    asio::write(keyed, asio::buffer(kKeyedRequest.data(), kKeyedRequest.size()), ec);
    return !ec && read_until(keyed, "ok").find("HTTP/1.1 200 OK") != std::string::npos;
  }

  // Whether a new connection's request is answered.
  bool newcomer_served() {
    auto newcomer = connect();
    send(newcomer, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    return read_all(newcomer).find("HTTP/1.1 200 OK") != std::string::npos;
  }

  // What arrives in one read, waiting at most `limit` for it; empty when nothing came.
  static std::string read_some_within(tcp::socket& socket, std::chrono::milliseconds limit) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buf[4096];
    boost::system::error_code ec;
    const auto n = socket.read_some(asio::buffer(buf), ec);
    return ec ? std::string() : std::string(buf, n);
  }

  // Reads until `needle` has arrived or the connection ends. A needle that has not come after
  // `limit` fails the test instead of hanging it.
  static std::string read_until(tcp::socket& socket, std::string_view needle,
                                std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    char buf[4096];
    while (out.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "\"" << needle << "\" did not arrive within " << limit.count() << " ms; "
                      << out.size() << " bytes did";
        break;
      }
      boost::system::error_code ec;
      auto n = socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  asio::io_context io_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::promise<void> served_;
  std::future<void> serve_ended_ = served_.get_future();
  std::thread serving_;
  std::shared_ptr<std::atomic<int>> released_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> stream_destroyed_ = std::make_shared<std::atomic<bool>>(false);
  // The token of the last /stream request handled.
  CancelToken stream_cancel() {
    std::lock_guard lock(cancel_mutex_);
    return cancel_of_stream_;
  }

  void remember_token(const CancelToken& token) {
    std::lock_guard lock(cancel_mutex_);
    tokens_.push_back(token);
  }
  std::vector<std::uint16_t> paced_peers();
  // The tokens of the /large and /large-stream requests handled.
  std::vector<CancelToken> tokens() {
    std::lock_guard lock(cancel_mutex_);
    return tokens_;
  }

  std::mutex cancel_mutex_;
  CancelToken cancel_of_stream_;
  std::vector<CancelToken> tokens_;
  std::atomic<int> json_handled_{0};
  std::atomic<std::size_t> unguarded_served_{0};
  std::vector<std::uint16_t> paced_peers_;
  std::size_t large_reply_size_ = 0;
};

TEST_F(ServerFixture, KeepAliveServesSeveralRequestsAndPassesPeer) {
  start();
  auto socket = connect();
  send(socket, "GET /hello?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  auto first = read_until(socket, "}");
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(first.find("{\"path\":\"/hello\"}"), std::string::npos);
  EXPECT_NE(first.find("x-peer: 127.0.0.1"), std::string::npos);
  send(socket,
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd");
  auto second = read_all(socket);
  EXPECT_NE(second.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(second.find("\r\n\r\nabcd"), std::string::npos);
}

TEST_F(ServerFixture, RefusalsOfTheFrame) {
  start();
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET /missing HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"DELETE /hello HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n01234567890123456",
       "HTTP/1.1 413 Payload Too Large"},
      // A body that will not be read is not asked for.
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nX-Bad: a\x01b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    auto socket = connect();
    send(socket, c.request);
    auto reply = read_until(socket, "\r\n\r\n");
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << c.request.substr(0, 40) << " -> " << reply;
  }
}

// A client that writes its whole body before it reads still gets the refusal of a body over the
// limit: the server reads the rest away rather than resetting the connection under its reply.
TEST_F(ServerFixture, ARefusedBodySentWholeStillGetsItsReply) {
  start();
  auto socket = connect();
  const std::string body(8 * 1024 * 1024, 'x');
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(head), ec);
  if (!ec) asio::write(socket, asio::buffer(body), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(read_all(socket).rfind("HTTP/1.1 413 Payload Too Large", 0), 0u);
}

TEST_F(ServerFixture, HeadAnswersWithoutBody) {
  start();
  auto socket = connect();
  send(socket, "HEAD /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  auto reply = read_all(socket);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(reply.find("Content-Length: 17"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "");

  // A route that streams: the head alone, and the connection's next reply follows it at once.
  auto kept = connect();
  send(kept,
       "HEAD /stream HTTP/1.1\r\nHost: a\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n"
       "Connection: close\r\n\r\n");
  reply = read_all(kept);
  const auto second = reply.find("\r\n\r\n") + 4;
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(reply.compare(second, 15, "HTTP/1.1 200 OK"), 0) << reply;
}

// The body of a chunked reply, its chunk framing taken off; empty when the framing is broken.
std::string unchunk(std::string_view body) {
  std::string out;
  for (;;) {
    const auto line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return {};
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + line_end, size, 16);
    if (ec != std::errc() || end != body.data() + line_end) return {};
    body.remove_prefix(line_end + 2);
    if (size == 0) return body == "\r\n" ? out : std::string();
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return {};
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

TEST_F(ServerFixture, AStreamTheSocketCannotTakeAtOnceArrivesWholeAndTheConnectionGoesOn) {
  start();
  released_->store(1'000);
  auto socket = connect();
  send(socket,
       "GET /big-stream HTTP/1.1\r\nHost: a\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n"
       "Connection: close\r\n\r\n");
  // Not read for a while: the socket fills, and the rest of the reply waits with the server.
  std::this_thread::sleep_for(200ms);
  const std::string replies = read_all(socket);
  const auto body_at = replies.find("\r\n\r\n") + 4;
  const auto next_at = replies.find("HTTP/1.1 200 OK", body_at);
  ASSERT_NE(next_at, std::string::npos);
  EXPECT_EQ(unchunk(std::string_view(replies).substr(body_at, next_at - body_at)),
            "<" + std::string(3'000'000, 'y') + std::string(2'000'000, 'z') + ">");
  EXPECT_EQ(replies.substr(replies.size() - 17), "{\"path\":\"/hello\"}");
}

TEST_F(ServerFixture, ExpectContinueIsAnswered) {
  start();
  auto socket = connect();
  send(socket,
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  auto interim = read_until(socket, "\r\n\r\n");
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue", 0), 0u);
  send(socket, "hi");
  auto reply = read_until(socket, "hi");
  EXPECT_NE(reply.find("200 OK"), std::string::npos);
}

TEST_F(ServerFixture, StreamWritesEachChunkAsItArrives) {
  start();
  auto socket = connect();
  send(socket, "GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  released_->store(1);
  auto head = read_until(socket, "1\r\na\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(head.find("1\r\na\r\n"), std::string::npos);
  released_->store(3);
  auto rest = read_until(socket, "0\r\n\r\n");
  EXPECT_NE(rest.find("2\r\nbc\r\n1\r\nd\r\n0\r\n\r\n"), std::string::npos);
}

TEST_F(ServerFixture, ClientHangupCancelsTheRequestAndReleasesTheStream) {
  start();
  {
    auto socket = connect();
    send(socket, "GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
    read_until(socket, "\r\n\r\n");
  }
  for (int i = 0; i < 500 && !stream_destroyed_->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stream_destroyed_->load());
  EXPECT_TRUE(stream_cancel().is_cancelled());
}

TEST_F(ServerFixture, StopLetsAStreamInFlightFinish) {
  ServerLimits limits;
  limits.idle_timeout = 10min;  // the close must come from the stop, not from idleness
  start(limits);
  auto socket = connect();
  send(socket, "GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  read_until(socket, "\r\n\r\n");
  const tcp::endpoint listener{asio::ip::make_address("127.0.0.1"), server_->local_port()};
  std::thread stopper([this] { server_->stop(); });
  // New connections are refused while the stream runs on.
  boost::system::error_code refused;
  for (int i = 0; i < 200 && !refused; ++i) {
    tcp::socket late(io_);
    late.connect(listener, refused);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused, asio::error::connection_refused);
  released_->store(3);
  auto rest = read_until(socket, "0\r\n\r\n");
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(closed_by_server(socket));
  stopper.join();
  ASSERT_TRUE(serve_returns_within(20s)) << "serving did not end after the stop";
  serving_.join();
  EXPECT_FALSE(stream_cancel().is_cancelled());
}

TEST_F(ServerFixture, IdleAndSlowClientsAreClosed) {
  ServerLimits limits;
  limits.idle_timeout = 100ms;
  limits.header_timeout = 200ms;
  start(limits);
  // Closed without an answer, long before the defaults (75 s and 30 s) would close them.
  auto idle = connect();
  EXPECT_TRUE(closed_by_server(idle, 10s));
  auto slow = connect();
  send(slow, "GET /hel");
  EXPECT_TRUE(closed_by_server(slow, 10s));
}

// Sends `text` one byte every `gap` until the server answers or closes the connection, or the
// text runs out. True when the server cut in before the last byte went.
bool cut_while_dripping(tcp::socket& socket, std::string_view text, std::chrono::milliseconds gap) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(&text[i], 1), ec);
    if (ec) return true;
    pollfd p{socket.native_handle(), POLLIN, 0};
    const bool heard = ::poll(&p, 1, static_cast<int>(gap.count())) > 0;  // an answer or the close
    if (heard) return i + 1 < text.size();
  }
  return false;
}

TEST_F(ServerFixture, ADrippedHeadIsCutAtTheHeadDeadline) {
  ServerLimits limits;
  limits.idle_timeout = 300ms;
  limits.header_timeout = 600ms;
  start(limits);
  // On a new connection, and on one kept alive after a request.
  for (const bool kept_alive : {false, true}) {
    SCOPED_TRACE(kept_alive ? "kept alive" : "new");
    auto socket = connect();
    if (kept_alive) {
      send(socket, "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_NE(read_until(socket, "}").find("HTTP/1.1 200 OK"), std::string::npos);
    }
    // Each byte comes well within the idle time-out; the whole head would take 8 s.
    const std::string head = "GET /hello HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(120, 'a');
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(cut_while_dripping(socket, head, 50ms));
    // Never before the deadline the head's first byte set.
    EXPECT_GE(std::chrono::steady_clock::now() - began, limits.header_timeout);
    EXPECT_EQ(read_all(socket), "");
  }
}

TEST_F(ServerFixture, ADrippedBodyIsCutAtItsTotalDeadline) {
  ServerLimits limits;
  limits.io_timeout = 300ms;
  limits.min_body_rate = 1000;  // 1 ms a byte
  start(limits);
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/echo", "0123456789abcdef"},
      // The 20 declared bytes set the deadline, not the route's 1 MiB (seventeen minutes).
      {"/roomy", "0123456789abcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto socket = connect();
    const auto began = std::chrono::steady_clock::now();
    send(socket, "POST " + c.path +
                     " HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(c.body.size()) + "\r\n\r\n");
    // One byte every 100 ms: each within the stall time-out, 1.6 s or more in all, where the
    // deadline is a third of a second.
    EXPECT_TRUE(cut_while_dripping(socket, c.body, 100ms));
    const auto deadline = limits.io_timeout + c.body.size() * 1ms;
    EXPECT_GE(std::chrono::steady_clock::now() - began, deadline);
    const std::string reply = read_all(socket);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos)
        << reply;
  }
}

TEST_F(ServerFixture, AChunkedBodyIsAllowedItsRoutesLimit) {
  ServerLimits limits;
  limits.io_timeout = 200ms;
  limits.min_body_rate = 16;  // the 16-byte limit of /echo: one second
  start(limits);
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    // Declaring no length is no reason to be cut at the stall time-out: 13 bytes over 0.5 s.
    auto socket = connect();
    send(socket, head);
    EXPECT_FALSE(cut_while_dripping(socket, "3\r\nabc\r\n0\r\n\r\n", 40ms));
    const std::string reply = read_all(socket);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\nabc"), std::string::npos) << reply;
  }
  {
    // Sixteen one-byte chunks would take almost 4 s; they are due in 1.2 s.
    std::string chunks;
    for (int i = 0; i < 16; ++i) chunks += "1\r\nx\r\n";
    auto socket = connect();
    const auto began = std::chrono::steady_clock::now();
    send(socket, head);
    EXPECT_TRUE(cut_while_dripping(socket, chunks, 40ms));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ(read_all(socket).rfind("HTTP/1.1 400", 0), 0u);
  }
}

TEST_F(ServerFixture, AChunkedBodyIsRefusedAsSoonAsTheMemoryBudgetCannotHoldWhatArrived) {
  // The body never ends: only counting it as it arrives can answer before the stall time-out.
  auto budget = std::make_shared<MemoryBudget>(4096);
  router_.memory_budget(budget);
  start();
  auto socket = connect();
  send(socket, "POST /roomy HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" +
                   std::string(0x2000, 'x') + "\r\n");
  const std::string reply = read_all(socket, 5s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
  EXPECT_EQ(budget->in_use(), 0u);
}

// Sets how many bytes the client's receive buffer may hold, so the server's writes fill it soon.
void shrink_receive_buffer(tcp::socket& socket) {
  int size = 16 * 1024;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

TEST_F(ServerFixture, AClientThatNeverReadsAWholeReplyIsLetGo) {
  ServerLimits limits;
  limits.io_timeout = 300ms;
  limits.min_body_rate = 16 << 20;
  large_reply_size_ = 16 << 20;  // with the stall time-out, 1.3 s to take it all
  start(limits);
  auto stuck = connect();
  shrink_receive_buffer(stuck);
  send(stuck, "GET /large HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  pollfd replied{stuck.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&replied, 1, 5000), 1);
  // Nothing is read until the server has let the connection go, which fires the request's
  // token; with the defaults that would take a minute.
  bool let_go = false;
  for (int i = 0; i < 1000 && !let_go; ++i) {
    const auto taken = tokens();
    let_go = !taken.empty() && taken.front().is_cancelled();
    if (!let_go) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(let_go) << "the connection was not let go within 10 s";
  const std::string taken = read_all(stuck);
  EXPECT_EQ(taken.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_LT(taken.size(), large_reply_size_);
  auto next = connect();
  send(next, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_all(next).find("HTTP/1.1 200 OK"), std::string::npos);
}

// Reads until the connection ends, at most `piece` bytes at a time with `pause` after each: a
// client that never stalls but takes its bytes at a bounded rate.
std::string read_at_pace(tcp::socket& socket, std::size_t piece, std::chrono::milliseconds pause) {
  std::string taken;
  std::vector<char> buffer(piece);
  for (;;) {
    boost::system::error_code ec;
    auto n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    taken.append(buffer.data(), n);
    std::this_thread::sleep_for(pause);
  }
  return taken;
}

TEST_F(ServerFixture, AClientThatTakesAWholeReplyTooSlowlyIsCutAtItsTotalDeadline) {
  ServerLimits limits;
  limits.io_timeout = 500ms;
  limits.min_body_rate = 32 << 20;
  large_reply_size_ = 32 << 20;  // 1.5 s to take it all
  start(limits);
  auto socket = connect();
  const auto began = std::chrono::steady_clock::now();
  send(socket, "GET /large HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // Never a stall, but at most 8 MiB/s: the whole reply would take 4 s.
  const std::string taken = read_at_pace(socket, 16 * 1024, 2ms);
  // The end comes after what the kernel still held when the server let go, so only its earliest
  // moment is certain: a reader that never stalls is not cut before the total deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1400ms);
  EXPECT_EQ(taken.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_LT(taken.size(), large_reply_size_);
}

TEST_F(ServerFixture, JsonRefusalsAreThePlainTextsOfTheFrame) {
  ServerLimits limits;
  // A connection kept alive would outlast read_all's limit.
  limits.idle_timeout = 10min;
  start(limits);
  {
    auto socket = connect();
    send(socket,
         "POST /json HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
         "Content-Length: 7\r\n\r\n{\"a\":1}");
    EXPECT_NE(read_until(socket, "{\"a\":1}").find("HTTP/1.1 200"), std::string::npos);
    // A refused content type leaves the body unread, so the connection closes after the reply.
    send(socket,
         "POST /json HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\n"
         "Content-Length: 2\r\n\r\n{}");
    const std::string reply = read_all(socket);
    EXPECT_EQ(reply.rfind("HTTP/1.1 415", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_NE(reply.find("text/plain; charset=utf-8"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\n\r\nExpected request with `Content-Type: application/json`"),
              std::string::npos)
        << reply;
  }
  {
    // The client stops sending halfway through the body.
    auto socket = connect();
    send(socket,
         "POST /json HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
         "Content-Length: 10\r\n\r\n{\"a\"");
    socket.shutdown(tcp::socket::shutdown_send);
    const std::string reply = read_all(socket);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
    const auto body = reply.find("\r\n\r\nFailed to buffer the request body: ");
    ASSERT_NE(body, std::string::npos) << reply;
    EXPECT_GT(reply.size(),
              body + std::string_view("\r\n\r\nFailed to buffer the request body: ").size());
  }
  EXPECT_EQ(json_handled_.load(), 1);
}

TEST_F(ServerFixture, AHandlerThatThrowsGetsA500AndTheServerServesOn) {
  start();
  {
    auto socket = connect();
    send(socket, "GET /throws HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string reply = read_all(socket);  // the connection closes after the answer
    EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
  }
  auto socket = connect();
  send(socket, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_all(socket).find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(ServerFixture, AReplyWhoseHeadCannotBeWrittenGetsA500) {
  start();
  for (std::string path : {"/overlong-head", "/overlong-head-stream"}) {
    auto socket = connect();
    send(socket, "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string reply = read_all(socket);
    EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << path << " -> " << reply.substr(0, 80);
  }
  auto socket = connect();
  send(socket, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_all(socket).find("HTTP/1.1 200 OK"), std::string::npos);
}

// How many entries a directory of /proc/self holds: "fd" counts open descriptors, "task" threads.
std::size_t entries_of(const char* directory) {
  const std::filesystem::path path = std::filesystem::path("/proc/self") / directory;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path),
                                                std::filesystem::directory_iterator()));
}

TEST_F(ServerFixture, AThousandIdleConnectionsHoldNoThreadAndDelayNoRequest) {
  start();
  const auto threads_before = entries_of("task");
  // Half have never sent a byte, half were kept alive after a request.
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(connect());
    if (i % 2 == 1) {
      send(idle.back(), "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_NE(read_until(idle.back(), "}").find("HTTP/1.1 200 OK"), std::string::npos) << i;
    }
  }
  // Some workers may stay for the next requests (more on a busy machine, where a worker can still
  // be finishing one request when the next connection's arrives); a thread per connection would
  // be a thousand.
  EXPECT_LT(entries_of("task"), threads_before + 64);

  auto fresh = connect();
  send(fresh, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_all(fresh).find("HTTP/1.1 200 OK"), std::string::npos);
  // And on the connection that has waited longest of those kept alive.
  send(idle[1], "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(read_until(idle[1], "}").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(ServerFixture, AConnectionClosedByItsClientWhileIdleLeavesNothingBehind) {
  start();
  {
    // The first request starts a worker that stays for the ones after.
    auto first = connect();
    send(first, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    read_all(first);
  }
  // The client sees the end of that reply when the server shuts its side down, a moment before
  // the server closes the descriptor: count once the number has settled.
  auto descriptors_before = entries_of("fd");
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    const auto now = entries_of("fd");
    if (now == descriptors_before) break;
    descriptors_before = now;
  }
  const auto threads_before = entries_of("task");
  {
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 100; ++i) {
      clients.push_back(connect());
      // Some close before their first byte, others after a request, others part-way through
      // their next head.
      if (i % 3 == 0) continue;
      send(clients.back(), "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_NE(read_until(clients.back(), "}").find("HTTP/1.1 200 OK"), std::string::npos);
      if (i % 3 == 2) send(clients.back(), "GET /hel");
    }
  }
  std::size_t descriptors = 0;
  for (int i = 0; i < 200 && (descriptors = entries_of("fd")) != descriptors_before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(descriptors, descriptors_before);
  // A few workers may stay for the next requests, however many connections came and went.
  EXPECT_LT(entries_of("task"), threads_before + 16);
}

TEST_F(ServerFixture, WhenConnectionsRunShortTheLongestIdleOneIsClosed) {
  ServerLimits limits;
  limits.max_connections = 3;
  start(limits);
  // The oldest connection has a request in progress, a stream that goes on.
  auto streaming = connect();
  send(streaming, "GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  released_->store(1);
  ASSERT_NE(read_until(streaming, "1\r\na\r\n").find("200 OK"), std::string::npos);
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(connect());
    send(idle.back(), "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(read_until(idle.back(), "}").find("HTTP/1.1 200 OK"), std::string::npos);
    // After a reply the worker keeps the connection a moment for its next request, and only then
    // hands it back to the poller, where idle time is counted: the two must go back in order.
    std::this_thread::sleep_for(100ms);
  }
  // Every place is taken: the newcomer is served at once, in the place of the connection that
  // has been idle longest.
  auto newcomer = connect();
  send(newcomer, "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(read_until(newcomer, "}").find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_TRUE(closed_by_server(idle[0]));
  send(idle[1], "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(read_until(idle[1], "}").find("HTTP/1.1 200 OK"), std::string::npos);
  // Twice more, and the stream in progress is still never the one closed.
  for (int i = 0; i < 2; ++i) {
    auto another = connect();
    send(another, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(read_all(another).find("HTTP/1.1 200 OK"), std::string::npos);
  }
  released_->store(3);
  EXPECT_NE(read_until(streaming, "0\r\n\r\n").find("2\r\nbc\r\n1\r\nd\r\n0\r\n\r\n"),
            std::string::npos);
  EXPECT_FALSE(stream_cancel().is_cancelled());
}

// Fails the first `failures` starts, as a process out of threads would, then starts threads.
ThreadStarter failing_starts(int failures, std::shared_ptr<std::atomic<int>> attempts) {
  return [failures, attempts](std::function<void()> work) {
    if (attempts->fetch_add(1) < failures) return false;
    std::thread(std::move(work)).detach();
    return true;
  };
}

TEST_F(ServerFixture, AConnectionThatGetsNoThreadIsTurnedAwayAndTheServerServesOn) {
  ServerLimits limits;
  // A connection whose count was not given back would leave no room for the last client.
  limits.max_connections = 1;
  auto attempts = std::make_shared<std::atomic<int>>(0);
  start(limits, failing_starts(2, attempts));
  for (int i = 0; i < 2; ++i) {
    // A connection wants a thread once its request head is in.
    auto socket = connect();
    send(socket, "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string reply = read_all(socket);
    EXPECT_EQ(reply,
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\nContent-Length: 19\r\n\r\nService Unavailable");
  }
  auto socket = connect();
  send(socket, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_all(socket).find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(attempts->load(), 3);
}

// Counts thread starts, and starts them.
ThreadStarter counted_starts(std::shared_ptr<std::atomic<int>> starts) {
  return [starts](std::function<void()> work) {
    starts->fetch_add(1);
    std::thread(std::move(work)).detach();
    return true;
  };
}

TEST_F(ServerFixture, ARequestRefusedOnItsHeadGetsNoThreadAndNoMemory) {
  ServerLimits limits;
  limits.max_connections = 2;
  auto starts = std::make_shared<std::atomic<int>>(0);
  auto budget = std::make_shared<MemoryBudget>(1 << 20);
  router_.memory_budget(budget);
  start(limits, counted_starts(starts));
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET /bodiless HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n", "HTTP/1.1 413"},
      {"GET /bodiless HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 413"},
      {"POST /gated HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n", "HTTP/1.1 401"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n", "HTTP/1.1 413"},
      {"POST /missing HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n", "HTTP/1.1 404"},
  };
  // More of them than the server allows connections: each is answered before its body comes.
  std::vector<tcp::socket> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    held.push_back(connect());
    send(held.back(), c.request);
    const std::string reply = read_all(held.back());
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_EQ(budget->in_use(), 0u);
  }
  EXPECT_EQ(starts->load(), 0);
  // Declaring an empty body is no body.
  auto socket = connect();
  send(socket,
       "GET /bodiless HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(read_all(socket).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(starts->load(), 1);
}

TEST_F(ServerFixture, RequestsOneAfterAnotherNeedNoNewThread) {
  auto starts = std::make_shared<std::atomic<int>>(0);
  start({}, counted_starts(starts));
  released_->store(1'000);
  auto socket = connect();
  for (int i = 0; i < 20; ++i) {
    send(socket, "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(read_until(socket, "\"/hello\"}").rfind("HTTP/1.1 200", 0), 0u);
    send(socket, "GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(read_until(socket, "0\r\n\r\n").find("1\r\nd\r\n0\r\n\r\n"), std::string::npos);
  }
  // The first request found no thread free and started one. A thread counts as free before its
  // reply's last bytes go, so every later request, sent only once the reply before it was in,
  // found one: the thread that served the request before, or the one that polled meanwhile.
  EXPECT_EQ(starts->load(), 1);
}

TEST_F(ServerFixture, ABodyIsDrawnFromTheBudgetAsItArrivesNotAsDeclared) {
  auto budget = std::make_shared<MemoryBudget>(4 << 20);
  router_.memory_budget(budget);
  start();
  const std::string body(1'000'000, 'x');
  auto socket = connect();
  send(socket, "POST /roomy HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10));
  for (int i = 0; i < 400 && budget->in_use() == 0; ++i) std::this_thread::sleep_for(5ms);
  const std::size_t drawn = budget->in_use();
  EXPECT_GT(drawn, 0u);
  EXPECT_LT(drawn, body.size() / 10);
  send(socket, body.substr(10));
  const std::string reply = read_all(socket);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), body);
  EXPECT_EQ(budget->in_use(), 0u);
}

// The HTTP/1.1 replies in what a connection received.
std::size_t count_replies(std::string_view received) {
  std::size_t replies = 0;
  for (auto at = received.find("HTTP/1.1 "); at != std::string_view::npos;
       at = received.find("HTTP/1.1 ", at + 1)) {
    ++replies;
  }
  return replies;
}

TEST_F(ServerFixture, TransferCodingsThatCannotBeFramedAreRefused) {
  start();
  struct Case {
    std::string codings;
    std::string status_line;
    std::size_t replies;  // the request after the body is served only when the body was framed
    std::string text;     // the refusal's plain-text body
  } cases[] = {
      {"chunked", "HTTP/1.1 200", 2, "abc"},
      {"chunked, identity", "HTTP/1.1 400", 1, "\r\n\r\nBad Request"},
      {"identity", "HTTP/1.1 400", 1, "\r\n\r\nBad Request"},
      {"gzip, chunked", "HTTP/1.1 501", 1, "\r\n\r\nNot Implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codings);
    auto socket = connect();
    send(socket, "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + c.codings +
                     "\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n"
                     "Connection: close\r\n\r\n");
    const std::string reply = read_all(socket);
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
    EXPECT_EQ(count_replies(reply), c.replies) << reply;
    EXPECT_NE(reply.find(c.text), std::string::npos) << reply;
  }
}

// Which host such a request is for cannot be told: it is refused before any route is looked at,
// and nothing after it on the connection is read.
TEST_F(ServerFixture, TwoHostLinesAreRefusedOnEveryRoute) {
  start();
  struct Case {
    std::string head;
    std::string status_line;
    std::size_t replies;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n", "HTTP/1.1 400 Bad Request", 1},
      {"GET /missing HTTP/1.1\r\nHost: a\r\nhost: a\r\n", "HTTP/1.1 400 Bad Request", 1},
      {"GET /gated HTTP/1.1\r\nHost: a\r\nHost: b\r\n", "HTTP/1.1 400 Bad Request", 1},
      {"GET http://a/hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n", "HTTP/1.1 400 Bad Request", 1},
      // Other fields may repeat; only the first value counts.
      {"GET /hello HTTP/1.1\r\nHost: a\r\nX-Agent: 1\r\nX-Agent: 2\r\n", "HTTP/1.1 200 OK", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto socket = connect();
    send(socket, c.head + "\r\nGET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string reply = read_all(socket);
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
    EXPECT_EQ(count_replies(reply), c.replies) << reply;
  }
}

// Only a connection's first bytes may switch it to HTTP/2; after an HTTP/1.1 request the same
// bytes are an HTTP/1.1 request, and a bad one.
TEST_F(ServerFixture, ThePrefaceOpensHttp2OnlyAsAConnectionsFirstBytes) {
  start();
  // An empty SETTINGS frame, as a client sends after its preface.
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
  {
    // The preface alone: the server's SETTINGS come without waiting for another byte.
    auto socket = connect();
    send(socket, kHttp2Preface);
    const std::string greeting = read_some_within(socket, 10s);
    ASSERT_GE(greeting.size(), 9u);
    EXPECT_EQ(greeting[3], '\x04');  // SETTINGS
    EXPECT_EQ(greeting[4], '\0');    // not an acknowledgement
  }
  {
    auto socket = connect();
    send(socket, "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(read_until(socket, "}").find("HTTP/1.1 200 OK"), std::string::npos);
    send(socket, std::string(kHttp2Preface) + settings);
    const std::string reply = read_all(socket);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << reply;
    EXPECT_EQ(count_replies(reply), 1u) << reply;
  }
}

TEST_F(ServerFixture, ClientsThatPipelineAndNeverReadHoldNoThread) {
  large_reply_size_ = 64 * 1024;
  start();
  const auto threads_before = entries_of("task");
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += "GET /large HTTP/1.1\r\nHost: a\r\n\r\n";
  // One client after another, each being answered into a receive buffer nobody empties before
  // the next comes: a server that kept a thread on each would hold a hundred of them.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(connect());
    shrink_receive_buffer(clients.back());
    send(clients.back(), burst);
    pollfd replied{clients.back().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&replied, 1, 5000), 1);
  }
  // Workers started for requests that came close together stay a while, and on a loaded machine
  // (a reply takes longer to hand on) more of them overlap; a thread held by each client would be
  // a hundred at least.
  EXPECT_LT(entries_of("task"), threads_before + 90);
  auto fresh = connect();
  send(fresh, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_all(fresh).find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(ServerFixture, ReadingAwayARefusedBodyHoldsNoThread) {
  start();
  const auto threads_before = entries_of("task");
  // Each is refused on its head and then read away while its client goes on sending.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(connect());
    send(clients.back(), "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" +
                             std::string(1000, 'x'));
    ASSERT_EQ(read_until(clients.back(), "\r\n\r\n").rfind("HTTP/1.1 413", 0), 0u);
  }
  EXPECT_LT(entries_of("task"), threads_before + 32);
  auto fresh = connect();
  send(fresh, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_all(fresh).find("HTTP/1.1 200 OK"), std::string::npos);
}

// --- HTTP/2 on the same listener ------------------------------------------------------------

std::unique_ptr<testing::H2Client> h2_connect(std::uint16_t port) {
  auto client = testing::H2Client::connect(port);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error());
  return client ? std::move(*client) : nullptr;
}

TEST_F(ServerFixture, Http2WithPriorKnowledgeServesTheSameRoutes) {
  start();
  auto client = h2_connect(server_->local_port());
  ASSERT_TRUE(client);
  auto& session = client->session();
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    Headers headers;
    unsigned status;
    std::string reply_body;
  } cases[] = {
      {"GET", "/hello?x=1", std::nullopt, {}, 200, "{\"path\":\"/hello\"}"},
      {"POST", "/echo", "abcd", {}, 200, "abcd"},
      {"POST",
       "/echo",
       "01234567890123456",
       {},
       413,
       "Failed to buffer the request body: length limit exceeded"},
      {"GET",
       "/bodiless",
       "x",
       {},
       413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/gated", "abcd", {}, 401, ""},
      {"POST", "/gated", "abcd", {{"x-key", "yes"}}, 200, "abcd"},
      {"POST",
       "/json",
       "{}",
       {{"content-type", "text/plain"}},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"DELETE", "/hello", std::nullopt, {}, 405, ""},
      {"GET", "/missing", std::nullopt, {}, 404, ""},
      {"GET", "/throws", std::nullopt, {}, 500, "Internal Server Error"},
      {"HEAD", "/hello", std::nullopt, {}, 200, ""},
  };
  std::vector<std::int32_t> ids;
  for (const auto& c : cases) ids.push_back(session.open(c.method, c.path, c.headers, c.body));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path);
    ASSERT_TRUE(client->wait_closed(ids[i]));
    const auto* stream = client->stream(ids[i]);
    EXPECT_EQ(stream->status, c.status);
    EXPECT_EQ(stream->body(), c.reply_body);
    EXPECT_FALSE(stream->reset_code.has_value());
    // Names in lower case; the fields of an HTTP/1.1 connection are not sent.
    for (const auto& [name, value] : stream->headers) EXPECT_EQ(name, ascii_lowercase(name));
    EXPECT_FALSE(stream->headers.contains("connection"));
    EXPECT_FALSE(stream->headers.contains("transfer-encoding"));
  }
  EXPECT_EQ(client->stream(ids[0])->headers.get("x-peer"), "127.0.0.1");
  EXPECT_EQ(client->stream(ids.back())->headers.get("content-length"), "17");
  // The connection is served on after every refusal.
  EXPECT_FALSE(client->closed_by_server());
}

TEST_F(ServerFixture, Http2ExpectContinueIsAnsweredWhenTheBodyIsWanted) {
  start();
  auto client = h2_connect(server_->local_port());
  ASSERT_TRUE(client);
  struct Case {
    std::string path;
    Headers headers;
    unsigned status;
    std::vector<unsigned> interim;
  } cases[] = {
      {"/echo", {{"expect", "100-continue"}}, 200, {100}},
      {"/echo", {{"expect", "100-Continue"}}, 200, {100}},
      {"/echo", {}, 200, {}},
      // Refused on its head: the body is not asked for.
      {"/gated", {{"expect", "100-continue"}}, 401, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + ::testing::PrintToString(c.headers.fields()));
    const auto id = client->session().open("POST", c.path, c.headers, "abcd");
    ASSERT_TRUE(client->wait_closed(id));
    EXPECT_EQ(client->stream(id)->status, c.status);
    EXPECT_EQ(client->stream(id)->interim, c.interim);
  }
}

TEST_F(ServerFixture, Http2StreamsEachPieceAsADataFrame) {
  start();
  auto client = h2_connect(server_->local_port());
  ASSERT_TRUE(client);
  const auto id = client->session().open("GET", "/stream");
  released_->store(1);
  ASSERT_TRUE(
      client->wait([&](const testing::H2ClientSession& s) { return !s.stream(id)->data.empty(); }));
  EXPECT_EQ(client->stream(id)->data, std::vector<std::string>{"a"});
  released_->store(2);
  ASSERT_TRUE(client->wait(
      [&](const testing::H2ClientSession& s) { return s.stream(id)->data.size() == 2; }));
  released_->store(3);
  ASSERT_TRUE(client->wait_closed(id));
  // Each piece in a frame of its own; the end may come as an empty frame after the last.
  auto frames = client->stream(id)->data;
  std::erase(frames, "");
  EXPECT_EQ(frames, (std::vector<std::string>{"a", "bc", "d"}));
  EXPECT_TRUE(client->stream(id)->ended);
  EXPECT_EQ(client->stream(id)->headers.get("content-type"), "text/event-stream");
}

TEST_F(ServerFixture, Http2ResetOfAStreamCancelsItsRequestOnly) {
  start();
  auto client = h2_connect(server_->local_port());
  ASSERT_TRUE(client);
  auto& session = client->session();
  const auto streaming = session.open("GET", "/stream");
  ASSERT_TRUE(client->wait(
      [&](const testing::H2ClientSession& s) { return s.stream(streaming)->status == 200; }));
  session.reset(streaming);
  const auto next = session.open("GET", "/hello");
  ASSERT_TRUE(client->wait_closed(next));
  EXPECT_EQ(client->stream(next)->status, 200u);
  for (int i = 0; i < 500 && !stream_destroyed_->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stream_destroyed_->load());
  EXPECT_TRUE(stream_cancel().is_cancelled());
}

TEST_F(ServerFixture, Http2AStreamWhoseClientStopsReadingDelaysNoOther) {
  large_reply_size_ = 4 << 20;
  start();
  auto client = h2_connect(server_->local_port());
  ASSERT_TRUE(client);
  auto& session = client->session();
  const auto stalled = session.open("GET", "/large");
  session.stop_reading(stalled);
  ASSERT_TRUE(client->wait(
      [&](const testing::H2ClientSession& s) { return !s.stream(stalled)->data.empty(); }));
  std::vector<std::int32_t> others;
  for (int i = 0; i < 20; ++i) others.push_back(session.open("POST", "/echo", {}, "x"));
  for (auto id : others) {
    ASSERT_TRUE(client->wait_closed(id));
    EXPECT_EQ(client->stream(id)->body(), "x");
  }
  EXPECT_FALSE(client->stream(stalled)->closed);
}

// Lets `duration` pass while the client keeps answering the server.
void pass_time(testing::H2Client& client, std::chrono::milliseconds duration) {
  client.wait([](const testing::H2ClientSession&) { return false; }, duration);
}

TEST_F(ServerFixture, Http2ABodyThatDoesNotArriveInTimeFailsItsStreamAlone) {
  ServerLimits limits;
  limits.io_timeout = 300ms;
  limits.min_body_rate = 32;  // the 16-byte limit of /echo: half a second
  auto budget = std::make_shared<MemoryBudget>(1 << 20);
  router_.memory_budget(budget);
  start(limits);
  auto client = h2_connect(server_->local_port());
  ASSERT_TRUE(client);
  auto& session = client->session();
  const std::string late = "Failed to buffer the request body: the body did not arrive in time";
  struct Case {
    std::string name, path;
    Headers headers;
    std::string first;    // sent with the head
    std::string dripped;  // then one byte every 100 ms, each well within the stall time-out
    unsigned status;
    std::string reply_body;
  } cases[] = {
      // A head that opens a body, and nothing after it.
      {"silent", "/echo", {}, "", "", 400, late},
      {"part of a declared length", "/echo", {{"content-length", "10"}}, "abcd", "", 400, late},
      // 40 declared bytes at 32 a second are due 1.55 s after the head; the drip takes 4 s.
      {"dripped past its total",
       "/roomy",
       {{"content-length", "40"}},
       "",
       std::string(40, 'x'),
       400,
       late},
      // Longer than the stall time-out, within what the route's limit allows a body without a
      // declared length.
      {"steady without a length", "/echo", {}, "", "abcde", 200, "abcde"},
  };
  std::vector<std::int32_t> ids;
  for (const auto& c : cases) {
    ids.push_back(session.open("POST", c.path, c.headers, c.first, "localhost", false));
  }
  for (std::size_t step = 0;; ++step) {
    bool dripping = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string& drip = cases[i].dripped;
      if (step >= drip.size() || client->stream(ids[i])->closed) continue;
      session.send_body(ids[i], drip.substr(step, 1), step + 1 == drip.size());
      dripping = true;
    }
    if (!dripping) break;
    pass_time(*client, 100ms);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(client->wait_closed(ids[i], 5s));
    EXPECT_EQ(client->stream(ids[i])->status, cases[i].status);
    EXPECT_EQ(client->stream(ids[i])->body(), cases[i].reply_body);
  }
  // The connection serves on, and nothing of the failed bodies is held.
  const auto next = session.open("GET", "/hello");
  ASSERT_TRUE(client->wait_closed(next));
  EXPECT_EQ(client->stream(next)->status, 200u);
  EXPECT_FALSE(client->closed_by_server());
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST_F(ServerFixture, Http2AReplyTheClientDoesNotTakeInTimeIsResetAlone) {
  ServerLimits limits;
  limits.io_timeout = 300ms;
  limits.min_body_rate = 2 << 20;
  large_reply_size_ = 4 << 20;  // 2.3 s to take it all
  start(limits);
  auto client = h2_connect(server_->local_port());
  ASSERT_TRUE(client);
  auto& session = client->session();
  released_->store(1);
  // One never opens its window again; one gives it back every 100 ms, never stalling but taking
  // 64 KiB at a time, so that the whole would take over six seconds; one leaves the tail of a
  // streamed reply, its stream at an end on the server's side, in the server's hands.
  const auto stalled = session.open("GET", "/large");
  const auto trickled = session.open("GET", "/large");
  const auto tail = session.open("GET", "/large-stream");
  for (const auto id : {stalled, trickled, tail}) session.stop_reading(id);
  for (int i = 0; i < 100 && !client->stream(trickled)->closed; ++i) {
    session.acknowledge(trickled);
    pass_time(*client, 100ms);
  }
  for (const auto id : {stalled, trickled, tail}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(client->wait_closed(id, 5s));
    EXPECT_EQ(client->stream(id)->reset_code, 0x8u);  // CANCEL
    EXPECT_FALSE(client->stream(id)->ended);
  }
  EXPECT_GT(client->stream(trickled)->body().size(), 64u * 1024);
  for (const auto& token : tokens()) EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(tokens().size(), 3u);
  const auto next = session.open("GET", "/hello");
  ASSERT_TRUE(client->wait_closed(next));
  EXPECT_EQ(client->stream(next)->status, 200u);
  EXPECT_FALSE(client->closed_by_server());
}

TEST_F(ServerFixture, Http2AbuseIsBounded) {
  start();
  {
    // A header list past the head limit is refused on its stream alone.
    auto client = h2_connect(server_->local_port());
    ASSERT_TRUE(client);
    const auto big = client->session().open("GET", "/hello", testing::header_list_of(70'000));
    const auto fine = client->session().open("GET", "/hello");
    ASSERT_TRUE(client->wait_closed(big));
    ASSERT_TRUE(client->wait_closed(fine));
    EXPECT_EQ(client->stream(big)->status, 431u);
    EXPECT_EQ(client->stream(fine)->status, 200u);
  }
  {
    // Resets in a burst end the connection.
    auto client = h2_connect(server_->local_port());
    ASSERT_TRUE(client);
    client->session().rapid_reset(1000, "/echo");
    client->wait([](const testing::H2ClientSession& s) { return s.goaway().has_value(); });
    ASSERT_TRUE(client->goaway().has_value());
    EXPECT_NE(client->goaway()->error_code, 0u);
  }
}

TEST_F(ServerFixture, Http2TheStreamPastTheConcurrentLimitIsRefused) {
  start();
  auto client = h2_connect(server_->local_port());
  ASSERT_TRUE(client);
  auto& session = client->session();
  // All sent before the client has read the server's settings, so none waits for a slot.
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 101; ++i) ids.push_back(session.open("GET", "/stream"));
  const auto last = ids.back();
  ASSERT_TRUE(client->wait_closed(last));
  EXPECT_EQ(client->stream(last)->reset_code, 0x7u);  // REFUSED_STREAM
  EXPECT_EQ(client->stream(last)->status, 0u);
  ids.pop_back();
  released_->store(3);
  for (auto id : ids) {
    ASSERT_TRUE(client->wait_closed(id));
    EXPECT_EQ(client->stream(id)->body(), "abcd");
  }
}

// A client that opened its windows wide sends nothing while a large reply comes: the server must
// come back by itself for the part it did not send in one go, whole reply or streamed. One go is
// made small, so that the socket always takes all of it: the server then has nothing left in
// its own output to wake it, however fast or slowly the client drains.
TEST_F(ServerFixture, Http2ALargeReplyArrivesWholeThroughWideWindows) {
  ServerLimits limits;
  limits.h2_burst_bytes = 16 * 1024;
  large_reply_size_ = 40'000'000;
  start(limits);
  released_->store(static_cast<int>(kWideStreamPieces));
  struct Case {
    std::string path;
    std::size_t size;
  } cases[] = {{"/large", large_reply_size_},
               {"/wide-stream", kWideStreamPieces * kWideStreamPiece}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = h2_connect(server_->local_port());
    ASSERT_TRUE(client);
    client->session().widen_windows();
    const auto id = client->session().open("GET", c.path);
    // Generous: the whole reply takes a second or two over loopback.
    EXPECT_TRUE(client->wait_closed(id, 30s));
    EXPECT_EQ(client->stream(id)->body().size(), c.size);
    EXPECT_TRUE(client->stream(id)->ended);
  }
}

TEST_F(ServerFixture, Http2StopSendsGoawayAndFinishesTheStreamsTaken) {
  start();
  auto client = h2_connect(server_->local_port());
  ASSERT_TRUE(client);
  auto& session = client->session();
  const auto streaming = session.open("GET", "/stream");
  released_->store(1);
  ASSERT_TRUE(client->wait(
      [&](const testing::H2ClientSession& s) { return !s.stream(streaming)->data.empty(); }));
  // Taken before the stop, which closes the listener the port is read from.
  const tcp::endpoint listener{asio::ip::make_address("127.0.0.1"), server_->local_port()};
  std::thread stopper([this] { server_->stop(); });
  // Once new connections are refused the server has sent its GOAWAY; the client has not read it
  // yet, so it still sends the stream it opens now, which the server must not process.
  boost::system::error_code refused;
  for (int i = 0; i < 200 && !refused; ++i) {
    tcp::socket probe(io_);
    probe.connect(listener, refused);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(refused, asio::error::connection_refused);
  std::this_thread::sleep_for(50ms);
  Headers json;
  json.add("content-type", "application/json");
  const auto late = session.open("POST", "/json", json, "{}");
  ASSERT_TRUE(
      client->wait([](const testing::H2ClientSession& s) { return s.goaway().has_value(); }));
  EXPECT_EQ(client->goaway()->last_stream_id, streaming);
  EXPECT_EQ(client->goaway()->error_code, 0u);
  released_->store(3);
  ASSERT_TRUE(client->wait_closed(streaming));
  EXPECT_EQ(client->stream(streaming)->body(), "abcd");
  EXPECT_TRUE(client->stream(streaming)->ended);
  const auto* late_stream = client->stream(late);
  EXPECT_TRUE(late_stream == nullptr || late_stream->status == 0);
  stopper.join();
  ASSERT_TRUE(serve_returns_within(20s)) << "serving did not end after the stop";
  serving_.join();
  EXPECT_EQ(json_handled_.load(), 0);
  EXPECT_FALSE(stream_cancel().is_cancelled());
}

// Waits until the server has begun its reply on `socket`, then gives its worker time to fill
// the socket (the time is generous: it is only ever too short on a loaded machine).
void await_stuck_reply(tcp::socket& socket) {
  pollfd replied{socket.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&replied, 1, 5000), 1);
  std::this_thread::sleep_for(1s);
}

TEST_F(ServerFixture, AFullTableClosesAKeylessClientThatTakesNothingBeforeAGatedOne) {
  ServerLimits limits;
  limits.max_connections = 2;
  large_reply_size_ = 8 << 20;
  start(limits);
  // A keyed client's kept-alive connection, idle for longest.
  auto keyed = connect();
  const std::string keyed_request =
      "POST /gated HTTP/1.1\r\nHost: a\r\nx-key: k\r\nContent-Length: 2\r\n\r\nok";
  send(keyed, keyed_request);
  ASSERT_NE(read_until(keyed, "ok").find("HTTP/1.1 200 OK"), std::string::npos);
  // A key-less client whose reply the socket can no longer take: it waits for its client.
  auto stuck = connect();
  shrink_receive_buffer(stuck);
  send(stuck, "GET /unguarded HTTP/1.1\r\nHost: a\r\n\r\n");
  await_stuck_reply(stuck);
  auto newcomer = connect();
  send(newcomer, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_all(newcomer).find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_LT(read_all(stuck).size(), large_reply_size_);
  // The keyed client's connection is still there.
  send(keyed, keyed_request);
  EXPECT_NE(read_until(keyed, "ok").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(ServerFixture, Http2AFullTableClosesAConnectionWhoseStreamsWaitForTheWindow) {
  ServerLimits limits;
  limits.max_connections = 1;
  large_reply_size_ = 1 << 20;
  start(limits);
  auto client = h2_connect(server_->local_port());
  ASSERT_TRUE(client);
  const auto stalled = client->session().open("GET", "/unguarded");
  client->session().stop_reading(stalled);
  ASSERT_TRUE(client->wait(
      [&](const testing::H2ClientSession& s) { return !s.stream(stalled)->data.empty(); }));
  pass_time(*client, 1s);
  auto newcomer = connect();
  send(newcomer, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_all(newcomer).find("HTTP/1.1 200 OK"), std::string::npos);
  client->wait([](const testing::H2ClientSession&) { return false; }, 2s);
  EXPECT_TRUE(client->closed_by_server());
}

TEST_F(ServerFixture, ConnectionsThatSendTheirRequestAtOnceAreNotClosedToMakeRoomForEachOther) {
  ServerLimits limits;
  limits.max_connections = 1;
  start(limits);
  // Connected together, so that the server takes them in one round.
  auto first = connect();
  auto second = connect();
  send(first, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  send(second, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_all(first).find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(read_all(second).find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(ServerFixture, PipelinedRepliesTakenEachInTimeAreCutAtTheirTotalDeadline) {
  ServerLimits limits;
  limits.io_timeout = 1s;
  limits.min_body_rate = 16 << 20;
  large_reply_size_ = 8 << 20;  // 1.5 s allowed for each reply alone
  start(limits);
  auto socket = connect();
  shrink_receive_buffer(socket);
  constexpr std::size_t kRequests = 6;
  std::string requests;
  for (std::size_t i = 0; i < kRequests; ++i) requests += "GET /large HTTP/1.1\r\nHost: a\r\n\r\n";
  send(socket, requests);
  // About 8 MiB/s: each reply alone is taken within its time, the six together are not.
  const std::string taken = read_at_pace(socket, 32 * 1024, 4ms);
  EXPECT_EQ(taken.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_LT(taken.size(), kRequests * large_reply_size_);
}

// Connects with a receive buffer of `size`, set before connecting so that the window the client
// offers never outgrows it.
tcp::socket connect_receiving(asio::io_context& io, std::uint16_t port, int size) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// A reply in progress whose client takes nothing: the kernel would take all this one has so far,
// and the connection, its reply unfinished and none of it with the server, would never count as
// waiting for its client.
TEST_F(ServerFixture, AReplyItsClientDoesNotTakeWaitsForItOnceAFewKiBAreUnsent) {
  ServerLimits limits;
  limits.max_connections = 1;
  start(limits);
  released_->store(1);
  auto stuck = connect_receiving(io_, server_->local_port(), 4096);
  send(stuck, "GET /open-stream HTTP/1.1\r\nHost: a\r\n\r\n");
  pollfd replied{stuck.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&replied, 1, 5000), 1);
  EXPECT_TRUE(newcomer_served());
  // Its place went to the newcomer: it was closed short of its first piece.
  EXPECT_LT(read_all(stuck).size(), 200'000u);
}

// The ports of the clients that /paced served, in order.
std::vector<std::uint16_t> ServerFixture::paced_peers() {
  std::lock_guard lock(cancel_mutex_);
  return paced_peers_;
}

// Requests that came pipelined are served to a few connections at a time, each for as long as its
// pipeline lasts. A connection whose pipelined request waits for its turn holds nothing the server
// works on: it makes room for a newcomer before a keyed client's kept-alive connection does.
TEST_F(ServerFixture, PipelinedRequestsAreServedToAFewConnectionsAtATime) {
  constexpr std::size_t kClients = 4;
  ServerLimits limits;
  limits.pipelining_connections = 1;
  limits.max_connections = kClients + 1;
  start(limits);
  auto keyed = connect();
  ASSERT_TRUE(keyed_request_served(keyed));
  // Key-less clients that pipeline 3,000 requests of a millisecond each and read all they are
  // sent, each on a thread of its own.
  std::string burst;
  for (int i = 0; i < 3000; ++i) burst += "GET /paced HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<tcp::socket> clients;
  std::vector<std::atomic<std::size_t>> received(kClients);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(connect());
    send(clients.back(), burst);
  }
  for (std::size_t i = 0; i < kClients; ++i) {
    readers.emplace_back([&socket = clients[i], &got = received[i]] {
      char buf[4096];
      for (;;) {
        boost::system::error_code ec;
        const auto n = socket.read_some(asio::buffer(buf), ec);
        if (ec) return;
        got += n;
      }
    });
  }
  const auto all_answered = [&] {
    return std::ranges::all_of(received, [](const auto& got) { return got.load() > 0; }) &&
           paced_peers().size() >= 50;
  };
  for (int i = 0; i < 1000 && !all_answered(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(all_answered()) << "the clients were not answered within 10 s";
  // Each client's first request, then one client's pipeline after another.
  const auto served = paced_peers();
  std::size_t switches = 0;
  for (std::size_t i = 1; i < served.size(); ++i) switches += served[i] != served[i - 1] ? 1 : 0;
  EXPECT_LE(switches, 2 * kClients) << "in " << served.size() << " requests";
  // The table is full: a client that waits for its turn makes room for the newcomer.
  EXPECT_TRUE(newcomer_served());
  EXPECT_TRUE(keyed_request_served(keyed)) << "the keyed client's connection was closed";
  for (auto& socket : clients) ::shutdown(socket.native_handle(), SHUT_RDWR);
  for (auto& reader : readers) reader.join();
}

// A connection that leaves its place among those served pipelined requests, however its pipeline
// ends, lets the next one in: every client that pipelines is served to its end.
TEST_F(ServerFixture, EveryPipelineIsServedToItsEndWhenConnectionsTakeTurns) {
  ServerLimits limits;
  limits.pipelining_connections = 1;
  start(limits);
  // Answered on the poller, one after another in one turn, down to the close.
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n";
  burst += "GET /missing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    send(clients.back(), burst);
  }
  for (auto& socket : clients) EXPECT_EQ(count_replies(read_all(socket)), 101u);
}

// Bytes a client's socket holds received and unread.
std::size_t unread_bytes(tcp::socket& socket) {
  int queued = 0;
  return ::ioctl(socket.native_handle(), FIONREAD, &queued) == 0 ? static_cast<std::size_t>(queued)
                                                                 : 0;
}

// The size of the first HTTP/1.1 reply a client's socket holds, which it leaves unread.
std::size_t first_reply_size(tcp::socket& socket) {
  std::string held(8192, '\0');
  const ssize_t got = ::recv(socket.native_handle(), held.data(), held.size(), MSG_PEEK);
  held.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  const std::size_t second = held.find("HTTP/1.1 ", 1);
  return second == std::string::npos ? held.size() : second;
}

// A client that pipelines requests and never reads. On loopback the kernel would take its replies
// by the megabyte, so a server that counted only what it holds itself would serve it on and on,
// with no place to give a newcomer but a keyed client's kept-alive connection.
TEST_F(ServerFixture, APipeliningClientThatTakesNoRepliesWaitsForItAndMakesRoom) {
  ServerLimits limits;
  limits.max_connections = 8;
  large_reply_size_ = 200;
  start(limits);
  auto keyed = connect();
  ASSERT_TRUE(keyed_request_served(keyed));
  // Key-less clients take every other place, each with thousands of requests and a 4 KiB
  // receive buffer it never empties.
  constexpr std::size_t kClients = 7;
  constexpr std::size_t kRequests = 3000;
  std::string burst;
  for (std::size_t i = 0; i < kRequests; ++i) burst += "GET /unguarded HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<tcp::socket> pipelining;
  for (std::size_t i = 0; i < kClients; ++i) {
    pipelining.push_back(connect_receiving(io_, server_->local_port(), 4096));
    send(pipelining.back(), burst);
  }
  // Served until the server hears nothing more of them for a second (or plainly too long).
  std::size_t served = 0;
  for (int quiet = 0, step = 0; quiet < 100 && step < 3000; ++step) {
    std::this_thread::sleep_for(10ms);
    const std::size_t now = unguarded_served_.load();
    quiet = now == served ? quiet + 1 : 0;
    served = now;
    if (served > kClients * kRequests / 3) break;
  }
  // Each client was served only what its own socket took, and one reply more that its socket
  // could not take; every request after that waits for it.
  std::size_t unread = 0;
  for (auto& socket : pipelining) unread += unread_bytes(socket);
  const std::size_t reply = first_reply_size(pipelining.front());
  EXPECT_LE(served * reply, unread + kClients * reply)
      << served << " replies of " << reply << " bytes, " << unread << " of them taken";
  // The table is full: a newcomer takes the place of one that waits for its client, and the
  // keyed client's connection, idle for longest, is kept.
  EXPECT_TRUE(newcomer_served());
  EXPECT_TRUE(keyed_request_served(keyed)) << "the keyed client's connection was closed";
}

// Whether the server has closed a connection it had shut down for writing: a byte sent to a
// closed socket is answered with a reset.
bool answered_with_reset(tcp::socket& socket, std::chrono::milliseconds wait) {
  const char byte = 'x';
  if (::send(socket.native_handle(), &byte, 1, MSG_NOSIGNAL) < 0) return true;
  pollfd p{socket.native_handle(), 0, 0};  // only an error or a hang-up wakes it
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// After a refusal that left the body unread, the server reads away what the client still sends,
// then closes: at `linger_total`, after `linger_gap` without a byte, or a second after a stop.
// One way the reading away ends; the others are ten minutes away.
struct LingerCut {
  const char* name;
  std::chrono::milliseconds total;
  std::chrono::milliseconds gap;
  bool stop;
  friend void PrintTo(const LingerCut& cut, std::ostream* out) { *out << cut.name; }
};

class ReadingAway : public ServerFixture, public ::testing::WithParamInterface<LingerCut> {};

TEST_P(ReadingAway, EndsAtItsTotalAtASilenceOrASecondAfterAStop) {
  const LingerCut& cut = GetParam();
  ServerLimits limits;
  limits.linger_total = cut.total;
  limits.linger_gap = cut.gap;
  start(limits);
  auto socket = connect();
  send(socket, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 8000000\r\n\r\n" +
                   std::string(1000, 'x'));
  // The refusal, and the end of the server's sending.
  EXPECT_EQ(read_all(socket).rfind("HTTP/1.1 413", 0), 0u);
  if (cut.stop) server_->stop();
  // The client goes on sending a byte now and then; where the silence is the cut, it is heard
  // from again after a silence twice as long each time, so that a late timer still finds it
  // silent long enough.
  const bool silent = cut.gap < cut.total;
  bool closed = false;
  auto silence = silent ? 1000ms : 50ms;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        silence, give_up - std::chrono::steady_clock::now()));
    closed = answered_with_reset(socket, 200ms);
    if (silent) silence *= 2;
  }
  EXPECT_TRUE(closed) << "the body was still being read away after 20 s";
  if (cut.stop) {
    socket.close();
    EXPECT_TRUE(serve_returns_within(20s)) << "serving did not end after the stop";
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, ReadingAway,
                         ::testing::Values(LingerCut{"Total", 500ms, 10min, false},
                                           LingerCut{"Gap", 10min, 200ms, false},
                                           LingerCut{"Stop", 10min, 10min, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerFixture, ARefusalInTheMiddleOfABodyReachesAClientThatGoesOnSending) {
  start();
  auto socket = connect();
  send(socket, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 8000000\r\n\r\n");
  // The body goes on for well over a second after the refusal, as a large upload does.
  const std::string piece(64 * 1024, 'x');
  for (int i = 0; i < 100; ++i) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(piece), ec);
    ASSERT_FALSE(ec) << "piece " << i << ": " << ec.message();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(read_all(socket).rfind("HTTP/1.1 413", 0), 0u);
}

// True when the server ends the connection within `limit` without sending a byte more: an end of
// stream, or a reset for bytes it had not read. A connection left silent is not ended.
bool ended_unanswered(tcp::socket& socket, std::chrono::milliseconds limit = 10s) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

TEST_F(ServerFixture, AnAllocationThatFailsInTheServersOwnWorkFailsOneConnection) {
  auto fail_at = std::make_shared<std::atomic<int>>(-1);
  ServerLimits limits;
  // A body that never comes fails at its timer soon. A request left waiting behind the one
  // before would wait for its head deadline, long after the test has given up.
  limits.io_timeout = 300ms;
  limits.header_timeout = 10min;
  start(limits, {}, [fail_at](FaultSite site) {
    int expected = static_cast<int>(site);
    if (fail_at->compare_exchange_strong(expected, -1)) throw std::bad_alloc();
  });
  const auto fail_next = [&](FaultSite site) { fail_at->store(static_cast<int>(site)); };
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
  // Each case makes its site fail once, and says whether the connection it failed was ended.
  struct Case {
    FaultSite site;
    std::function<bool()> ends_the_connection;
  };
  const auto fails_a_request = [&](FaultSite site, std::string request) {
    return [&, site, request] {
      auto victim = connect();
      fail_next(site);
      send(victim, request);
      return ended_unanswered(victim);
    };
  };
  const Case cases[] = {
      {FaultSite::kPollerEvent, fails_a_request(FaultSite::kPollerEvent, hello)},
      {FaultSite::kWorkerReply, fails_a_request(FaultSite::kWorkerReply, hello)},
      {FaultSite::kTimer, fails_a_request(FaultSite::kTimer,
                                          "POST /echo HTTP/1.1\r\nHost: a\r\n"
                                          "Content-Length: 10\r\n\r\n")},
      {FaultSite::kConnectionAdded,
       [&] {
         fail_next(FaultSite::kConnectionAdded);
         auto victim = connect();
         return ended_unanswered(victim);
       }},
      {FaultSite::kPipelined,
       [&] {
         auto victim = connect();
         fail_next(FaultSite::kPipelined);
         send(victim, hello + hello);
         EXPECT_NE(read_until(victim, "}").find("HTTP/1.1 200 OK"), std::string::npos);
         return ended_unanswered(victim);
       }},
      {FaultSite::kStreamData,
       [&] {
         auto victim = h2_connect(server_->local_port());
         fail_next(FaultSite::kStreamData);
         victim->session().open("POST", "/echo", {}, std::string("{}"));
         victim->wait([](const testing::H2ClientSession&) { return false; });
         return victim->closed_by_server();
       }},
      // Connections already in the table move between its lists with no allocation to fail:
      // the failure falls on the next connection taken in.
      {FaultSite::kTableNode,
       [&] {
         auto kept = connect();
         send(kept, hello);
         read_until(kept, "}");
         auto keyed = h2_connect(server_->local_port());
         const auto first = keyed->session().open("GET", "/hello");
         EXPECT_TRUE(keyed->wait_closed(first));
         fail_next(FaultSite::kTableNode);
         send(kept, hello);
         EXPECT_NE(read_until(kept, "}").find("HTTP/1.1 200 OK"), std::string::npos);
         Headers key;
         key.add("x-key", "k");
         const auto gated = keyed->session().open("POST", "/gated", key, std::string("{}"));
         EXPECT_TRUE(keyed->wait_closed(gated));
         EXPECT_EQ(keyed->stream(gated)->status, 200u);
         auto victim = connect();
         return ended_unanswered(victim);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.site));
    EXPECT_TRUE(c.ends_the_connection());
    EXPECT_EQ(fail_at->load(), -1) << "the site was not reached";
    fail_at->store(-1);
    auto next = connect();
    send(next, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(read_all(next).find("HTTP/1.1 200 OK"), std::string::npos);
  }
}

// Memory is given back once connections fall far below their peak, and also, however few went,
// once no more come or go for a moment: a fall that never reaches the drop would otherwise keep
// what those connections held until unrelated connections come and go.
TEST_F(ServerFixture, TheMemoryOfConnectionsThatWentIsGivenBackOnceTheyStayGone) {
  auto given_back = std::make_shared<std::atomic<int>>(0);
  start({}, {}, [given_back](FaultSite site) {
    if (site == FaultSite::kMemoryGivenBack) ++*given_back;
  });
  int before = 0;
  {
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(connect());
      send(clients.back(), "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_NE(read_until(clients.back(), "}").find("HTTP/1.1 200 OK"), std::string::npos);
    }
    before = given_back->load();
  }
  EXPECT_TRUE(testing::eventually([&] { return given_back->load() > before; }, 10s))
      << "the memory of the 20 connections that went was not given back";
  // Once given back, not again while nothing more goes.
  const int after = given_back->load();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(given_back->load(), after);
}

TEST_F(ServerFixture, ABodyThatMissesItsDeadlineIsAnsweredWithoutWaitingForAnotherEvent) {
  ServerLimits limits;
  limits.io_timeout = 300ms;
  start(limits);
  // A thread that has served a request waits idle: the poller keeps a request it completes and
  // hands the polling to that thread.
  auto warm = connect();
  send(warm, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  ASSERT_NE(read_all(warm).find("HTTP/1.1 200 OK"), std::string::npos);
  std::this_thread::sleep_for(100ms);
  auto late = connect();
  send(late, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(read_all(late, 5s).rfind("HTTP/1.1 ", 0), 0u);

  auto client = h2_connect(server_->local_port());
  ASSERT_TRUE(client);
  Headers declared;
  declared.add("content-length", "10");
  const auto stream =
      client->session().open("POST", "/echo", declared, std::string(), "localhost", false);
  ASSERT_TRUE(client->wait_closed(stream, 5s));
  EXPECT_NE(client->stream(stream)->status, 0);
}

TEST_F(ServerFixture, StopClosesAConnectionWhoseHeadOrPrefaceIsIncomplete) {
  start();
  auto partial_head = connect();
  send(partial_head, "GET /hel");
  auto partial_preface = connect();
  send(partial_preface, "PRI * HTTP/2.0\r\n");
  std::this_thread::sleep_for(100ms);
  server_->stop();
  EXPECT_TRUE(closed_by_server(partial_head, 5s));
  EXPECT_TRUE(closed_by_server(partial_preface, 5s));
}

TEST_F(ServerFixture, HeadsAreDrawnFromTheMemoryBudget) {
  router_.memory_budget(std::make_shared<MemoryBudget>(200 << 10));
  start();
  // Heads that never end, 60 KB each: the budget holds four at most.
  std::vector<tcp::socket> heads;
  const std::string head = "GET /hello HTTP/1.1\r\nx-filler: " + std::string(60'000, 'a');
  for (int i = 0; i < 6; ++i) {
    heads.push_back(connect());
    send(heads.back(), head);
  }
  int closed = 0;
  for (auto& socket : heads) closed += closed_by_server(socket, 1s) ? 1 : 0;
  EXPECT_GE(closed, 1);
  auto small = connect();
  send(small, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_all(small).find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST(HttpServerBind, RefusesAPortThatIsNotANumber) {
  EXPECT_FALSE(HttpServer::bind("127.0.0.1", "http-alt").has_value());
  EXPECT_FALSE(HttpServer::bind("127.0.0.1", "99999").has_value());
}

// The host is read as in the text host + ":" + port: a literal address is bound as it stands, an
// IPv6 one with or without its brackets; brackets hold nothing else.
TEST(HttpServerBind, TakesALiteralAddressWithOrWithoutBrackets) {
  struct Case {
    const char* host;
    const char* bound;  // the address a client then reaches; null when nothing is bound
  } cases[] = {
      {"[::1]", "::1"},         {"::1", "::1"},    {"127.0.0.1", "127.0.0.1"},
      {"[127.0.0.1]", nullptr}, {"[::1", nullptr}, {"[localhost]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto server = HttpServer::bind(c.host, "0");
    ASSERT_EQ(server.has_value(), c.bound != nullptr);
    if (!server) continue;
    asio::io_context io;
    tcp::socket client(io);
    boost::system::error_code ec;
    client.connect(tcp::endpoint(asio::ip::make_address(c.bound), (*server)->local_port()), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
