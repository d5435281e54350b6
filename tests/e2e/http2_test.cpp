// The router over HTTP/2 with prior knowledge, beside HTTP/1.1 on the same port: every route
// answers as it does over HTTP/1.1, many streams share one connection, a reset stream lets its
// upstream transfer go, and an interrupt lets the streams taken finish.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/h2_client.hpp"
#include "support/headers.hpp"
#include "support/raw_http1.hpp"
#include "support/router_process.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;

// The same key is exported as PELLORIN_API_KEY in SetUp and sent as the bearer token by keyed(),
// so the router accepts a request only while the two stay identical.
const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";

// One unpaced OpenAI-compatible profile, the active one, serving "chat-model".
std::string h2_registry(const std::string& upstream_url) {
  // The profile names its upstream key by environment variable, so SetUp must export
  // PELLORIN_E2E_COMPAT_KEY. The base URL is the fake upstream's URL with "/v1" appended, so the
  // router's upstream requests land under /v1 on the fake server.
  return R"({"requests_per_minute": 38, "active_profile": "compat", "profiles": {"compat": )"
         R"({"provider": "compatible", "api_key_env": "PELLORIN_E2E_COMPAT_KEY",)"
         R"( "requests_per_minute": 0, "base_url": ")" +
         upstream_url + R"(/v1"}}, "models": {"chat-model": {"connection_profile": "compat"}}})";
}

// A complete, non-streamed chat completion that the fake upstream returns verbatim in the
// whole-body cases.
constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"chat-model","choices":)"
    R"([{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"hello"}}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

// Two server-sent events and the [DONE] marker, each ended by a blank line. A stream that ran to
// its end carries exactly this many body bytes, which is what the interrupt test checks.
const std::string kEvents =
    R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"chat-model",)"
    R"("choices":[{"index":0,"delta":{"role":"assistant","content":"hel"}}]})"
    "\n\n"
    R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"chat-model",)"
    R"("choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})"
    "\n\n"
    "data: [DONE]\n\n";

// Builds a fresh 200 reply on each call, so every case can install its own rule after the rules
// are cleared.
Action whole_completion() {
  return Reply{200, {{"content-type", "application/json"}}, std::string(kCompletion)};
}

// The events in three pieces, cut inside the first event and after it; the last, from the second
// event on, after `tail_delay`.
Action streamed_completion(std::chrono::milliseconds tail_delay = 0ms) {
  // Searching from offset 1 skips the "data:" at offset 0 and finds where the second event starts.
  // The three pieces are therefore bytes [0, 40), [40, second_event) and [second_event, end), and
  // the first cut falls inside the first event.
  const std::size_t second_event = kEvents.find("data:", 1);
  // Only the last piece waits for tail_delay. A client therefore gets the first event's data at
  // once, while the upstream transfer stays open for the whole delay.
  return Stream{
      200,
      {{"content-type", "text/event-stream"}},
      {Piece{0ms, kEvents.substr(0, 40)}, Piece{0ms, kEvents.substr(40, second_event - 40)},
       Piece{tail_delay, kEvents.substr(second_event)}}};
}

// Each test gets a fresh fake upstream and a router process started against it. port_ is the
// single port on which both the HTTP/1.1 client and the HTTP/2 client reach the router.
class Http2Router : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mapping PELLORIN_API_KEY_FILE to nullopt removes any inherited value, so only kRouterKey
    // authenticates. The compat key satisfies the profile's api_key_env.
    auto port = start_router_on_upstream(router_, h2_registry(upstream_.url()), upstream_.url(),
                                         {{"PELLORIN_API_KEY", kRouterKey},
                                          {"PELLORIN_API_KEY_FILE", std::nullopt},
                                          {"PELLORIN_E2E_COMPAT_KEY", "sk-e2e"}});
    // An assertion failure here stops the test body from running with port_ still at 0.
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  // On a failed connect this records a non-fatal failure and returns null, so every caller asserts
  // on the pointer before using it.
  std::unique_ptr<H2Client> connect() {
    auto client = H2Client::connect(port_);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error());
    return client ? std::move(*client) : nullptr;
  }

  // The same string serves as the HTTP/2 :authority and as the HTTP/1.1 host, so both protocols
  // name one host when the responses are compared.
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

  // The extra headers are added after authorization and content-type instead of replacing them, so
  // a caller can add accept or host and keep the key.
  static Headers keyed(Headers extra = {}) {
    Headers headers{{"authorization", "Bearer " + kRouterKey},
                    {"content-type", "application/json"}};
    for (const auto& [name, value] : extra) headers.add(name, value);
    return headers;
  }

  // Opens a streamed chat and waits for its first data; 0 if none came.
  std::int32_t open_streaming_chat(H2Client& client) {
    const std::string body =
        R"({"model":"chat-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    const auto id =
        client.session().open("POST", "/v1/chat/completions", keyed(), body, authority());
    // Returning 0 can signal that no data came, because HTTP/2 stream ids opened by a client are
    // odd and never 0.
    const bool data =
        client.wait([&](const H2ClientSession& s) { return !s.stream(id)->data.empty(); });
    return data ? id : 0;
  }

  // Sends the same request through the plain HTTP/1.1 test client to get a reference response. On
  // a transport failure it returns a default-constructed Response, so the comparisons that follow
  // fail instead of reading an empty optional.
  Response over_http1(const std::string& path, const std::string& body, Headers headers) {
    auto response = client_.request("POST", "http://" + authority() + path, headers, body);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(Response{});
  }

  FakeUpstream upstream_;
  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  std::uint16_t port_ = 0;
};

// The health route needs no key, so the stream is opened with no headers and no body.
TEST_F(Http2Router, TheHealthRouteAnswersOverHttp2) {
  auto client = connect();
  ASSERT_TRUE(client);
  const auto id = client->session().open("GET", "/healthz", {}, std::nullopt, authority());
  ASSERT_TRUE(client->wait_closed(id));
  EXPECT_EQ(client->stream(id)->status, 200u);
  EXPECT_EQ(client->stream(id)->body(),
            R"({"service":"pellorin","status":"ok","version":"0.9.18"})");
}

// Each case runs once over HTTP/1.1 and then over HTTP/2 on one shared connection. The HTTP/2
// stream must match the HTTP/1.1 reply in status, body bytes and content-type.
TEST_F(Http2Router, EveryModelRouteGivesTheBytesItGivesOverHttp1) {
  struct Case {
    std::string name, path, body;
    Action upstream;
  } cases[] = {
      {"chat", "/v1/chat/completions",
       R"({"model":"chat-model","messages":[{"role":"user","content":"hi"}]})", whole_completion()},
      {"chat streamed", "/v1/chat/completions",
       R"({"model":"chat-model","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       streamed_completion()},
      {"messages", "/v1/messages",
       R"({"model":"chat-model","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})",
       whole_completion()},
      {"messages streamed", "/v1/messages",
       R"({"model":"chat-model","max_tokens":16,"stream":true,)"
       R"("messages":[{"role":"user","content":"hi"}]})",
       streamed_completion()},
      {"responses", "/v1/responses", R"({"model":"chat-model","input":"hi"})", whole_completion()},
      {"responses streamed", "/v1/responses",
       R"({"model":"chat-model","input":"hi","stream":true})", streamed_completion()},
  };
  auto client = connect();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the rules per case means only this case's upstream action answers both the HTTP/1.1
    // request and the HTTP/2 request.
    upstream_.clear_rules();
    upstream_.add_rule({.action = c.upstream});
    const Response http1 = over_http1(c.path, c.body, keyed());
    const auto id = client->session().open("POST", c.path, keyed(), c.body, authority());
    ASSERT_TRUE(client->wait_closed(id));
    const auto* stream = client->stream(id);
    // Checking the HTTP/1.1 status on its own keeps two matching error replies from passing as
    // equal answers.
    EXPECT_EQ(http1.status, 200);
    EXPECT_EQ(stream->status, static_cast<unsigned>(http1.status));
    EXPECT_EQ(stream->body(), http1.body);
    EXPECT_EQ(header_or_absent(stream->headers, "content-type"),
              header_or_absent(http1.headers, "content-type"));
  }
}

TEST_F(Http2Router, McpInitializeTakesTheAuthorityAsItsHost) {
  auto client = connect();
  ASSERT_TRUE(client);
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  // The HTTP/2 request carries no host header, so its host comes from :authority. The HTTP/1.1
  // reference sends a host header with the same value, so both requests initialize against the
  // same host.
  const Headers headers = keyed({{"accept", "application/json, text/event-stream"}});
  const Response http1 =
      over_http1("/mcp", initialize,
                 keyed({{"accept", "application/json, text/event-stream"}, {"host", authority()}}));
  const auto id = client->session().open("POST", "/mcp", headers, initialize, authority());
  ASSERT_TRUE(client->wait_closed(id));
  EXPECT_EQ(client->stream(id)->status, 200u);
  EXPECT_EQ(http1.status, 200);
  EXPECT_EQ(client->stream(id)->body(), http1.body);
  // Another authority is another host, refused as over HTTP/1.1. A Host that names another host
  // than the authority leaves the request's host in doubt: refused before it reaches /mcp.
  struct Case {
    Headers host;
    unsigned status;
  } cases[] = {{{}, 403}, {{{"host", authority()}}, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(header_or_absent(c.host, "host"));
    Headers with_host = headers;
    for (const auto& [name, value] : c.host) with_host.add(name, value);
    const auto foreign =
        client->session().open("POST", "/mcp", with_host, initialize, "evil.example");
    ASSERT_TRUE(client->wait_closed(foreign));
    EXPECT_EQ(client->stream(foreign)->status, c.status);
  }
}

// Over HTTP/1.1 the authority of an absolute-form target is the request's host, and Host is not
// read beside it.
TEST_F(Http2Router, McpTakesAnAbsoluteTargetsAuthorityAsItsHost) {
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  struct Case {
    std::string target, host;
    std::string status_line;
  } cases[] = {
      {"http://evil.example/mcp", authority(), "HTTP/1.1 403"},
      {"http://" + authority() + "/mcp", "evil.example", "HTTP/1.1 200"},
      {"/mcp", authority(), "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " host " + c.host);
    const std::string reply = exchange_http1(
        port_, "POST " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nAuthorization: Bearer " +
                   kRouterKey +
                   "\r\nAccept: application/json, text/event-stream\r\n"
                   "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(initialize.size()) + "\r\n\r\n" + initialize);
    // rfind with a start position of 0 only tests the prefix, so only the start of the status line
    // is compared and the reason phrase and body do not matter.
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
  }
}

// Two Host lines are an HTTP/1.1 framing fault, refused before any route, the health route too.
TEST_F(Http2Router, TwoHostLinesAreRefusedAndTheConnectionClosed) {
  // The two requests are pipelined in one write, and the second is well formed.
  const std::string reply =
      exchange_http1(port_,
                     "GET /healthz HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n"
                     "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << reply;
  // Searching from offset 1 skips the first status line. Finding no second "HTTP/1.1" means the
  // pipelined health request got no reply, because the connection closed after the 400.
  EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
}

TEST_F(Http2Router, AHundredStreamedChatsShareOneConnection) {
  upstream_.add_rule({.action = streamed_completion()});
  const std::string body =
      R"({"model":"chat-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  // This HTTP/1.1 reply is the reference body that each of the hundred streams must match byte for
  // byte.
  const Response http1 = over_http1("/v1/chat/completions", body, keyed());
  ASSERT_EQ(http1.status, 200);
  auto client = connect();
  ASSERT_TRUE(client);
  std::vector<std::int32_t> ids;
  // All hundred streams are opened before any is awaited, so they are in flight together on the
  // one connection.
  for (int i = 0; i < 100; ++i) {
    ids.push_back(
        client->session().open("POST", "/v1/chat/completions", keyed(), body, authority()));
  }
  for (auto id : ids) {
    // The 30 s limit leaves room for a hundred streams being served at once.
    ASSERT_TRUE(client->wait_closed(id, 30s)) << id;
    EXPECT_EQ(client->stream(id)->status, 200u);
    EXPECT_EQ(client->stream(id)->body(), http1.body) << id;
  }
}

TEST_F(Http2Router, AResetStreamClosesItsUpstreamTransfer) {
  // The upstream holds its last piece back for a long time.
  upstream_.add_rule({.action = streamed_completion(30s)});
  auto client = connect();
  ASSERT_TRUE(client);
  const auto id = open_streaming_chat(*client);
  ASSERT_NE(id, 0);
  // The router's upstream request must have arrived before its connection id can be read.
  ASSERT_TRUE(upstream_.wait_for_requests(1, 5s));
  const auto connection = upstream_.requests().front().connection_id;
  // The upstream connection is still open before the reset, so a later close can only follow from
  // the reset.
  EXPECT_FALSE(upstream_.closed_by_peer(connection));
  client->session().reset(id);
  // The predicate never holds, so this waits the full 100 ms while the client session runs, which
  // lets the RST_STREAM frame go out.
  client->wait([](const H2ClientSession&) { return false; }, 100ms);
  // The 5 s limit is far below the 30 s tail delay, so a close within it comes from the router
  // dropping the transfer, not from the upstream finishing.
  EXPECT_TRUE(upstream_.wait_for_close(connection, 5s));
}

TEST_F(Http2Router, AnInterruptLetsTheStreamsTakenFinish) {
  // The 1500 ms tail keeps the chat stream open past the SIGINT and past the late stream being
  // opened.
  upstream_.add_rule({.action = streamed_completion(1500ms)});
  auto client = connect();
  ASSERT_TRUE(client);
  const auto id = open_streaming_chat(*client);
  ASSERT_NE(id, 0);
  ASSERT_EQ(::kill(router_->pid(), SIGINT), 0);
  // The GOAWAY is on its way; a stream opened before the client takes it in is sent all the same.
  std::this_thread::sleep_for(300ms);
  const auto late = client->session().open("GET", "/healthz", {}, std::nullopt, authority());
  ASSERT_NE(late, 0);
  ASSERT_TRUE(client->wait([](const H2ClientSession& s) { return s.goaway().has_value(); }));
  // A last_stream_id equal to the chat's id means the router took that stream and no later one, so
  // the late health stream falls outside what it will serve.
  EXPECT_EQ(client->goaway()->last_stream_id, id);
  // Error code 0 is NO_ERROR, which marks a graceful shutdown.
  EXPECT_EQ(client->goaway()->error_code, 0u);
  ASSERT_TRUE(client->wait_closed(id));
  EXPECT_TRUE(client->stream(id)->ended);
  // A body of kEvents' full length shows that the piece delayed past the interrupt still arrived.
  EXPECT_EQ(client->stream(id)->body().size(), kEvents.size());
  ASSERT_NE(client->stream(late), nullptr);
  // A status of 0 means no response headers ever came for the late stream.
  EXPECT_EQ(client->stream(late)->status, 0u);
  const auto ended = router_->run_to_exit(10s);
  ASSERT_TRUE(ended.has_value()) << ended.error();
  // After the interrupt the router must exit on its own within 10 s and report success.
  EXPECT_EQ(ended->exit_code, 0);
  // Across the whole shutdown, the upstream saw only the one chat request.
  EXPECT_EQ(upstream_.requests().size(), 1u);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
