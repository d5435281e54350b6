/*
 * Tests the H2Client test helper against a real Http2Session over a loopback TCP socket.
 * LoopbackServer accepts one connection on a background thread and pumps bytes between that socket
 * and a session whose events go to a Replies object, which answers each complete request. Each
 * test opens streams through the client, waits for a condition on its session view, then checks
 * statuses, headers, bodies and GOAWAY. The server is declared before the client, so the client is
 * destroyed first, which lets the join in the server's destructor return.
 */
#include "support/h2_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/http2_session.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Http2Limits;
using platform::Http2Session;
using platform::HttpRequest;

// 256 KiB, well above the 65,535-byte initial window, so a stream that stops reading stalls
// partway through.
constexpr std::size_t kBigBody = 256 * 1024;

// Answers every request once it is complete: "/big" with kBigBody bytes, anything else with its
// own body, the path in "x-path".
class Replies final : public Http2Session::Events {
 public:
  // A request without a body is answered here; one with a body waits for on_request_end, so reply
  // runs once per stream either way.
  void on_request_head(std::int32_t stream, HttpRequest head, bool ends_stream) override {
    paths[stream] = head.target;
    if (ends_stream) reply(stream);
  }
  void on_request_data(std::int32_t stream, std::string_view bytes) override {
    bodies[stream] += bytes;
  }
  void on_request_end(std::int32_t stream) override { reply(stream); }
  void on_stream_close(std::int32_t, std::uint32_t) override {}

  void reply(std::int32_t stream) {
    // Both headers and body end the stream; the body is the "/big" filler or an echo of what was
    // received.
    session->submit_response(stream, 200, {{"x-path", paths[stream]}}, true);
    const bool big = paths[stream] == "/big";
    session->submit_body(stream, big ? std::string(kBigBody, 'b') : bodies[stream], true);
  }

  // Set by serve right after the session is created, before any bytes are received, so reply never
  // sees null.
  Http2Session* session = nullptr;
  std::map<std::int32_t, std::string> paths;
  std::map<std::int32_t, std::string> bodies;
};

// A server of one connection on 127.0.0.1 that runs the session over a plain poll loop.
class LoopbackServer {
 public:
  explicit LoopbackServer(const Http2Limits& limits = {}) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address is zero-initialised, so port 0 lets the kernel choose a free port, which
    // getsockname reads back; on failure the thread still starts and accept simply fails.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
    // Limits are captured by value, so the thread does not depend on the constructor's argument
    // outliving it.
    thread_ = std::thread([this, limits] { serve(limits); });
  }
  ~LoopbackServer() {
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(const Http2Limits& limits) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Replies replies;
    auto session = std::move(*Http2Session::create(replies, limits));
    replies.session = session.get();
    char buffer[16 * 1024];
    for (;;) {
      std::string out;
      // All pending output is sent, in chunks of at most 64 KiB, before waiting for input; a short
      // send drops the rest of the chunk.
      while (session->produce(out, 64 * 1024) > 0) {
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
          break;
        }
        out.clear();
      }
      if (session->finished()) break;
      pollfd readable{fd, POLLIN, 0};
      // The client ends each test by closing; the bound only keeps a broken test from hanging.
      if (::poll(&readable, 1, 10'000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // When the peer closes or the session rejects input, whatever the session produced, such as
      // a GOAWAY, is flushed first; a rejection with bytes read keeps looping so finished() can
      // end the loop.
      if (n <= 0 || !session->receive({buffer, static_cast<std::size_t>(n)})) {
        std::string last;
        session->produce(last, SIZE_MAX);
        ::send(fd, last.data(), last.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
      }
    }
    session->abandon();
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(H2ClientTest, RequestsAndRepliesOverLoopback) {
  LoopbackServer server;
  auto client = std::move(*H2Client::connect(server.port()));
  const std::int32_t get = client->session().open("GET", "/a");
  const std::int32_t post = client->session().open("POST", "/echo", {}, std::string("hi"));
  // A header list of 64 KiB plus 1,024 bytes; the test expects a 431 with no x-path, so Replies
  // never answers it.
  const std::int32_t oversize =
      client->session().open("GET", "/b", header_list_of(64 * 1024 + 1024));
  for (const std::int32_t id : {get, post, oversize}) ASSERT_TRUE(client->wait_closed(id)) << id;

  struct Case {
    std::int32_t stream;
    unsigned status;
    std::string path, body;
  };
  for (const Case& c : {Case{get, 200, "/a", ""}, Case{post, 200, "/echo", "hi"},
                        Case{oversize, 431, "<absent>", ""}}) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(client->stream(c.stream)->status, c.status);
    EXPECT_EQ(header_or_absent(client->stream(c.stream)->headers, "x-path"), c.path);
    EXPECT_EQ(client->stream(c.stream)->body(), c.body);
    EXPECT_TRUE(client->stream(c.stream)->ended);
  }
  EXPECT_FALSE(client->goaway().has_value());
}

TEST(H2ClientTest, StoppedStreamStallsWhileAnotherCompletes) {
  LoopbackServer server;
  auto client = std::move(*H2Client::connect(server.port()));
  const std::int32_t stalled = client->session().open("GET", "/big");
  // Called before the second stream opens, so only this stream's window is withheld.
  client->session().stop_reading(stalled);
  const std::int32_t flowing = client->session().open("GET", "/big");
  // The stalled stream gets the initial window of 65,535 bytes and no more.
  ASSERT_TRUE(client->wait([&](const H2ClientSession& session) {
    return session.stream(flowing)->closed && session.stream(stalled)->body().size() == 65535;
  }));
  EXPECT_EQ(client->stream(flowing)->body().size(), kBigBody);
  EXPECT_FALSE(client->stream(stalled)->ended);
}

TEST(H2ClientTest, ResetBurstIsAnsweredWithGoaway) {
  // Sixty rapid resets against a burst of 20 and a rate of 1 exceed the allowance.
  LoopbackServer server({.reset_burst = 20, .reset_rate = 1});
  auto client = std::move(*H2Client::connect(server.port()));
  const std::vector<std::int32_t> ids = client->session().rapid_reset(60);
  ASSERT_EQ(ids.size(), 60u);
  ASSERT_TRUE(
      client->wait([](const H2ClientSession& session) { return session.goaway().has_value(); }));
  EXPECT_NE(client->goaway()->error_code, platform::kHttp2NoError);
  EXPECT_LE(client->goaway()->last_stream_id, ids.back());
  // The server closes the connection after its GOAWAY.
  EXPECT_FALSE(client->wait([](const H2ClientSession&) { return false; }));
  EXPECT_TRUE(client->closed_by_server());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
