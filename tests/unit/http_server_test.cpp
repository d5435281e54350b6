#include "platform/http_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>
#include <thread>

namespace pellorin::platform {
namespace {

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

class ServerFixture : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    router_.route("/hello", "GET", [](HttpRequest& r) {
      auto reply = HttpReply::json(200, "{\"path\":\"" + r.path + "\"}");
      reply.headers.add("x-peer", r.peer ? r.peer->address.to_string() : "none");
      return reply;
    });
    router_.route("/echo", "POST", [](HttpRequest& r) { return HttpReply::json(200, r.body); });
    router_.route("/stream", "GET", [this](HttpRequest& r) {
      cancel_of_stream_ = r.cancel;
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
    router_.body_limit(16);
    auto bound = HttpServer::bind("127.0.0.1", "0", limits);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = std::move(*bound);
    serving_ = std::thread([this] { server_->serve(router_); });
  }

  void TearDown() override {
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
  }

  tcp::socket connect() {
    tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->local_port()});
    return socket;
  }

  static void send(tcp::socket& socket, std::string_view text) {
    asio::write(socket, asio::buffer(text.data(), text.size()));
  }

  // Reads until the connection closes.
  static std::string read_all(tcp::socket& socket) {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      auto n = socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  // Reads until `needle` has arrived.
  static std::string read_until(tcp::socket& socket, std::string_view needle) {
    std::string out;
    char buf[4096];
    while (out.find(needle) == std::string::npos) {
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
  std::thread serving_;
  std::shared_ptr<std::atomic<int>> released_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> stream_destroyed_ = std::make_shared<std::atomic<bool>>(false);
  CancelToken cancel_of_stream_;
  std::atomic<int> json_handled_{0};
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

TEST_F(ServerFixture, HeadAnswersWithoutBody) {
  start();
  auto socket = connect();
  send(socket, "HEAD /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  auto reply = read_all(socket);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(reply.find("Content-Length: 17"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "");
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
  EXPECT_TRUE(cancel_of_stream_.is_cancelled());
}

TEST_F(ServerFixture, StopLetsAStreamInFlightFinish) {
  start();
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
  auto rest = read_all(socket);
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos);
  stopper.join();
  serving_.join();
  EXPECT_FALSE(cancel_of_stream_.is_cancelled());
}

TEST_F(ServerFixture, IdleAndSlowClientsAreClosed) {
  ServerLimits limits;
  limits.idle_timeout = 100ms;
  limits.header_timeout = 200ms;
  start(limits);
  auto idle = connect();
  EXPECT_EQ(read_all(idle), "");  // closed without an answer

  auto slow = connect();
  auto began = std::chrono::steady_clock::now();
  send(slow, "GET /hel");
  auto reply = read_all(slow);
  EXPECT_EQ(reply, "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// Sends `text` one byte every `gap` until the server closes the connection or the text runs out;
// returns how long the server let it drip.
std::chrono::steady_clock::duration drip_until_closed(tcp::socket& socket, std::string_view text,
                                                      std::chrono::milliseconds gap) {
  const auto began = std::chrono::steady_clock::now();
  for (char byte : text) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(&byte, 1), ec);
    if (ec) break;
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(gap.count())) > 0) break;  // an answer or the close
  }
  return std::chrono::steady_clock::now() - began;
}

TEST_F(ServerFixture, ADrippedHeadIsCutAtTheHeadDeadline) {
  ServerLimits limits;
  limits.idle_timeout = 300ms;
  limits.header_timeout = 600ms;
  start(limits);
  auto socket = connect();
  // Each byte comes well within the idle time-out; the whole head would take 6 s.
  const std::string head = "GET /hello HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(120, 'a');
  const auto lasted = drip_until_closed(socket, head, 50ms);
  EXPECT_LT(lasted, 3s);
  EXPECT_EQ(read_all(socket), "");
}

TEST_F(ServerFixture, ADrippedBodyIsCutAtItsTotalDeadline) {
  ServerLimits limits;
  limits.io_timeout = 300ms;
  limits.min_body_rate = 1'000'000;  // the 16-byte limit adds one second
  start(limits);
  auto socket = connect();
  send(socket, "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 16\r\n\r\n");
  // 16 bytes, one every 150 ms: each within the stall time-out, 2.4 s in all.
  const auto lasted = drip_until_closed(socket, "0123456789abcdef", 150ms);
  EXPECT_LT(lasted, 2s);
  const std::string reply = read_all(socket);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos) << reply;
}

TEST_F(ServerFixture, JsonRefusalsAreThePlainTextsOfTheFrame) {
  ServerLimits limits;
  limits.idle_timeout = 5s;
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
    const auto began = std::chrono::steady_clock::now();
    const std::string reply = read_all(socket);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s) << "the connection was kept alive";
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

TEST(HttpServerBind, RefusesAPortThatIsNotANumber) {
  EXPECT_FALSE(HttpServer::bind("127.0.0.1", "http-alt").has_value());
  EXPECT_FALSE(HttpServer::bind("127.0.0.1", "99999").has_value());
}

}  // namespace
}  // namespace pellorin::platform
