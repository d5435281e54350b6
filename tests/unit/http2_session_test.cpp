/*
 * Tests the HTTP/2 server session by connecting it to a test client and, for floods that client
 * would not send, to frames built by hand. Bytes flow from client.output into server->receive, and
 * from server->produce into client.input. The fixture's exchange repeats this until neither side
 * has anything left, while tests that need a set order move the bytes by hand. Recorder logs by
 * stream each call the session makes upward through Http2Session::Events. Each test then checks
 * that log against what the client saw: statuses, resets, GOAWAY and body bytes.
 */
#include "platform/http2_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "support/h2_client.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using testing::H2ClientSession;

// What the layer above saw, by stream.
struct SeenRequest {
  // The request head as the session handed it up, including method, target, authority and header
  // fields.
  HttpRequest head;
  // True when the head carried END_STREAM, so no body and no on_request_end follow.
  bool head_ended_stream = false;
  std::string body;
  bool ended = false;
  // Empty until on_stream_close is called, then the error code the stream closed with.
  std::optional<std::uint32_t> closed;
};

// Every callback indexes a map by stream id, which creates a record when none exists yet. Data or
// a close for a stream therefore shows up even if no head arrived.
class Recorder final : public Http2Session::Events {
 public:
  void on_request_head(std::int32_t stream, HttpRequest head, bool ends_stream) override {
    SeenRequest& seen = requests[stream];
    seen.head = std::move(head);
    seen.head_ended_stream = ends_stream;
  }
  void on_request_data(std::int32_t stream, std::string_view bytes) override {
    // A body can arrive in several pieces; they are joined in the order received.
    requests[stream].body += bytes;
  }
  void on_request_end(std::int32_t stream) override { requests[stream].ended = true; }
  void on_stream_close(std::int32_t stream, std::uint32_t error_code) override {
    requests[stream].closed = error_code;
  }
  // Keeps every on_body_drained call in order, repeats included.
  void on_body_drained(std::int32_t stream) override { drained.push_back(stream); }

  std::map<std::int32_t, SeenRequest> requests;
  std::vector<std::int32_t> drained;
};

// Frames written out for floods nghttp2's client would never send.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  // Builds the 9-byte HTTP/2 frame header followed by the payload.
  std::string bytes;
  const auto size = static_cast<std::uint32_t>(payload.size());
  // The payload length as 24 bits, high byte first.
  bytes += static_cast<char>(size >> 16);
  bytes += static_cast<char>(size >> 8);
  bytes += static_cast<char>(size);
  bytes += static_cast<char>(type);
  bytes += static_cast<char>(flags);
  // The stream id as four bytes, high byte first.
  bytes += static_cast<char>(stream >> 24);
  bytes += static_cast<char>(stream >> 16);
  bytes += static_cast<char>(stream >> 8);
  bytes += static_cast<char>(stream);
  bytes += payload;
  return bytes;
}

class Http2SessionTest : public ::testing::Test {
 protected:
  // Http2Limits defaults to {}, and most tests rely on its default limits. A failed creation stops
  // this helper with the error and leaves server empty.
  void start(const Http2Limits& limits = {}) {
    auto created = Http2Session::create(events, limits);
    ASSERT_TRUE(created.has_value()) << created.error();
    server = std::move(*created);
  }

  // Moves bytes both ways until neither side has any to move.
  void exchange() {
    for (;;) {
      const std::string request_bytes = client.output();
      // receive is called before the && so each batch still reaches the session. Once any receive
      // returns false, server_reading stays false.
      if (!request_bytes.empty()) server_reading = server->receive(request_bytes) && server_reading;
      std::string reply_bytes;
      // SIZE_MAX puts no bound on how much one produce call may write.
      server->produce(reply_bytes, SIZE_MAX);
      if (!reply_bytes.empty()) {
        EXPECT_TRUE(client.input(reply_bytes));
      }
      // Stops only after a round in which neither side moved any bytes.
      if (request_bytes.empty() && reply_bytes.empty()) return;
    }
  }

  Recorder events;
  std::unique_ptr<Http2Session> server;
  H2ClientSession client;
  bool server_reading = true;
};

TEST_F(Http2SessionTest, DeliversRequestsWithAndWithoutBody) {
  start();
  // open is given no authority here, and the checks below expect "localhost", which is the
  // client's default.
  const std::int32_t get = client.open("GET", "/v1/models?x=1", {{"x-agent", "a"}});
  const std::int32_t post =
      client.open("POST", "/v1/chat", {{"content-type", "text/plain"}}, std::string("hello"));
  const std::int32_t empty_post = client.open("POST", "/v1/chat", {}, std::string());
  exchange();

  struct Case {
    std::int32_t stream;
    std::string method, target;
    bool head_ended_stream, ended;
    std::string body;
  };
  // A GET without a body ends its stream with the head, so ended stays false. A POST, even one
  // with an empty body, ends through on_request_end.
  for (const Case& c : {Case{get, "GET", "/v1/models?x=1", true, false, ""},
                        Case{post, "POST", "/v1/chat", false, true, "hello"},
                        Case{empty_post, "POST", "/v1/chat", false, true, ""}}) {
    SCOPED_TRACE(c.stream);
    ASSERT_TRUE(events.requests.contains(c.stream));
    const SeenRequest& seen = events.requests.at(c.stream);
    EXPECT_EQ(seen.head.method, c.method);
    EXPECT_EQ(seen.head.target, c.target);
    EXPECT_EQ(seen.head_ended_stream, c.head_ended_stream);
    EXPECT_EQ(seen.ended, c.ended);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.head.authority, "localhost");
  }
  EXPECT_EQ(events.requests.at(get).head.headers.get("x-agent"), "a");
  EXPECT_EQ(events.requests.at(post).head.headers.get("content-type"), "text/plain");
  // No stream has been answered yet, so all three are still open.
  EXPECT_EQ(server->open_streams(), 3u);
}

// ":authority" names the host a request is for; a host field that names another is refused, so
// that no reader of the request can take the one for the other.
TEST_F(Http2SessionTest, AuthorityIsTheRequestsAndAHostThatDiffersIsRefused) {
  // Rows two and three show that the host is compared without regard to case but with its port. A
  // host field that names another port or another name is refused.
  start();
  struct Case {
    std::string authority;
    Headers headers;
    bool delivered;
  } cases[] = {
      {"127.0.0.1:9000", {}, true},
      {"Localhost:9000", {{"host", "localhost:9000"}}, true},
      {"localhost:9000", {{"host", "localhost"}}, false},
      {"evil.example", {{"host", "127.0.0.1"}}, false},
      {"127.0.0.1", {{"host", "evil.example"}}, false},
  };
  std::vector<std::int32_t> ids;
  for (const auto& c : cases)
    ids.push_back(client.open("GET", "/", c.headers, std::nullopt, c.authority));
  exchange();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.authority + " " + ::testing::PrintToString(c.headers.fields()));
    EXPECT_EQ(events.requests.contains(ids[i]), c.delivered);
    if (c.delivered) {
      const HttpRequest& head = events.requests.at(ids[i]).head;
      EXPECT_EQ(head.authority, c.authority);
      // The authority is not made into a host field the client did not send.
      EXPECT_EQ(head.headers.get_all("host").size(), c.headers.get_all("host").size());
    } else {
      // A refused request is answered 400 and its stream ended; it never reaches the layer above.
      EXPECT_EQ(client.stream(ids[i])->status, 400u);
      EXPECT_TRUE(client.stream(ids[i])->ended);
    }
  }
  // These refusals affect only their own streams, and the connection stays up.
  EXPECT_FALSE(client.goaway().has_value());
}

// A request may carry several cookie fields. They reach the layer above as one field, joined with
// "; " in the order they were sent.
TEST_F(Http2SessionTest, CookieFieldsAreJoinedIntoOne) {
  start();
  const std::int32_t cookies =
      client.open("GET", "/", {{"cookie", "a=1"}, {"cookie", "b=2"}}, std::nullopt, "h");
  exchange();
  EXPECT_EQ(events.requests.at(cookies).head.headers.get_all("cookie"),
            std::vector<std::string_view>{"a=1; b=2"});
}

TEST_F(Http2SessionTest, WholeReplyDropsConnectionFieldsAndLowersNames) {
  start();
  const std::int32_t id = client.open("GET", "/healthz");
  exchange();
  // Of these fields only Content-Type and X-Request-Id reach the client, with lowered names and in
  // the order given. The others are connection-specific fields, which HTTP/2 does not allow.
  server->submit_response(id, 200,
                          {{"Content-Type", "application/json"},
                           {"Connection", "close"},
                           {"Keep-Alive", "timeout=5"},
                           {"Transfer-Encoding", "chunked"},
                           {"Upgrade", "h2c"},
                           {"Proxy-Connection", "keep-alive"},
                           {"X-Request-Id", "r1"}},
                          true);
  // Ending the body ends the stream, so the layer is told it closed with no error and no stream
  // stays open.
  server->submit_body(id, R"({"ok":true})", true);
  exchange();

  const testing::H2Stream& reply = *client.stream(id);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(
      reply.headers.fields(),
      (std::vector<Headers::Field>{{"content-type", "application/json"}, {"x-request-id", "r1"}}));
  EXPECT_EQ(reply.body(), R"({"ok":true})");
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(events.requests.at(id).closed, kHttp2NoError);
  EXPECT_EQ(server->open_streams(), 0u);
}

TEST_F(Http2SessionTest, StreamedReplySendsEachPieceAsItIsSubmitted) {
  start();
  const std::int32_t id = client.open("POST", "/v1/chat", {}, std::string("{}"));
  exchange();
  // With the last argument true, the head goes out alone and the stream stays open for the body.
  server->submit_response(id, 200, {{"content-type", "text/event-stream"}}, true);
  exchange();
  const testing::H2Stream& reply = *client.stream(id);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.data.empty());

  // Each piece submitted without an end goes out in the next exchange as its own DATA frame.
  server->submit_body(id, "data: 1\n\n", false);
  exchange();
  EXPECT_EQ(reply.data, std::vector<std::string>{"data: 1\n\n"});
  EXPECT_FALSE(reply.ended);

  server->submit_body(id, "data: 2\n\n", false);
  exchange();
  EXPECT_EQ(reply.data, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"}));
  EXPECT_EQ(server->pending_body(id), 0u);
  EXPECT_FALSE(events.requests.at(id).closed.has_value());

  // An empty last piece ends the stream without adding any data.
  server->submit_body(id, "", true);
  exchange();
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(reply.body(), "data: 1\n\ndata: 2\n\n");
  EXPECT_EQ(events.requests.at(id).closed, kHttp2NoError);
}

TEST_F(Http2SessionTest, ReplyWithoutBodyEndsWithItsHead) {
  start();
  const std::int32_t id = client.open("HEAD", "/healthz");
  exchange();
  // With the last argument false, the head itself ends the stream, so the body submitted next is
  // dropped. The content-length field still passes through unchanged.
  server->submit_response(id, 200, {{"content-length", "42"}}, false);
  server->submit_body(id, "ignored", true);
  exchange();
  const testing::H2Stream& reply = *client.stream(id);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.head_ended_stream);
  EXPECT_TRUE(reply.data.empty());
  EXPECT_EQ(reply.headers.get("content-length"), "42");
}

TEST_F(Http2SessionTest, StreamBeyondTheConcurrentLimitIsRefused) {
  start();
  // All heads go out before the client reads the server's settings, as a flood would.
  std::vector<std::int32_t> ids;
  // 101 heads: the default limit admits 100 of them.
  for (int i = 0; i < 101; ++i) ids.push_back(client.open("GET", "/healthz"));
  // Done by hand instead of exchange, so every head reaches the session before the client has read
  // the server's SETTINGS.
  server_reading = server->receive(client.output());
  EXPECT_TRUE(server_reading);
  std::string reply_bytes;
  server->produce(reply_bytes, SIZE_MAX);
  ASSERT_TRUE(client.input(reply_bytes));

  EXPECT_EQ(events.requests.size(), 100u);
  EXPECT_FALSE(events.requests.contains(ids.back()));
  // Only the stream over the limit is reset with REFUSED_STREAM. The first one stays open and the
  // connection is kept.
  EXPECT_EQ(client.stream(ids.back())->reset_code, kHttp2RefusedStream);
  EXPECT_FALSE(client.stream(ids.front())->reset_code.has_value());
  EXPECT_FALSE(client.goaway().has_value());

  // Once a stream is done, the client's next stream is taken.
  server->submit_response(ids.front(), 204, {}, false);
  exchange();
  const std::int32_t later = client.open("GET", "/healthz");
  exchange();
  EXPECT_TRUE(events.requests.contains(later));
  EXPECT_FALSE(client.goaway().has_value());
}

// nghttp2 refuses a stream beyond the limit with REFUSED_STREAM only while its settings are
// unacknowledged; a client that acknowledged the limit and still exceeds it breaks the protocol
// knowingly, and nghttp2 ends the connection.
TEST_F(Http2SessionTest, ClientThatAcknowledgedTheLimitAndExceedsItLosesTheConnection) {
  start();
  std::string greeting;
  // The greeting is produced first, so the client's ACK below acknowledges settings that were
  // already sent.
  server->produce(greeting, SIZE_MAX);  // the server's SETTINGS go out first
  // The preface, the client's empty SETTINGS, and an ACK of the server's settings, so the limit
  // counts as known to the client.
  std::string bytes =
      std::string(kHttp2Preface) + frame(0x4, 0x0, 0, "") + frame(0x4, 0x1 /* ACK */, 0, "");
  // GET, "/", "http" from the static table and ":authority: h" not indexed.
  for (std::uint32_t id = 1; id <= 201; id += 2) {
    bytes += frame(0x1, 0x5 /* END_STREAM | END_HEADERS */, id, "\x82\x84\x86\x01\x01h");
  }
  server->receive(bytes);
  std::string reply_bytes;
  server->produce(reply_bytes, SIZE_MAX);
  // The client reads the greeting before the reply so that it sees the frames in the order they
  // were sent.
  ASSERT_TRUE(client.input(greeting + reply_bytes));

  EXPECT_EQ(events.requests.size(), 100u);
  ASSERT_TRUE(client.goaway().has_value());
  EXPECT_EQ(client.goaway()->error_code, 0x1u /* PROTOCOL_ERROR */);
  EXPECT_TRUE(server->finished());
}

TEST_F(Http2SessionTest, OversizeHeaderListIsAnswered431OnThatStreamOnly) {
  start();
  // The pseudo-header fields add under 200 bytes to each list.
  const std::int32_t over = client.open("GET", "/", testing::header_list_of(64 * 1024));
  const std::int32_t over_with_body = client.open("POST", "/", testing::header_list_of(64 * 1024),
                                                  "part", "localhost", /*body_ends=*/false);
  const std::int32_t under = client.open("GET", "/", testing::header_list_of(63 * 1024));
  exchange();

  struct Case {
    std::int32_t stream;
    std::optional<std::uint32_t> reset;
  };
  // The body still coming is refused after the reply, without error.
  for (const Case& c : {Case{over, std::nullopt}, Case{over_with_body, kHttp2NoError}}) {
    SCOPED_TRACE(c.stream);
    EXPECT_FALSE(events.requests.contains(c.stream));
    EXPECT_EQ(client.stream(c.stream)->status, 431u);
    EXPECT_TRUE(client.stream(c.stream)->ended);
    EXPECT_EQ(client.stream(c.stream)->reset_code, c.reset);
    EXPECT_TRUE(client.stream(c.stream)->closed);
  }
  ASSERT_TRUE(events.requests.contains(under));
  // Every field.
  EXPECT_EQ(events.requests.at(under).head.headers.fields().size(),
            testing::header_list_of(63 * 1024).fields().size());
  // The limit is enforced per stream. The connection and reading both go on.
  EXPECT_FALSE(client.goaway().has_value());
  EXPECT_TRUE(server_reading);
}

TEST_F(Http2SessionTest, RefusalBeforeTheBodyEndsAsksTheClientToStopSending) {
  start();
  const std::int32_t id =
      client.open("POST", "/healthz", {}, "part of a body", "localhost", /*body_ends=*/false);
  exchange();
  EXPECT_EQ(events.requests.at(id).body, "part of a body");
  // The layer answers 413 with no body while the client's body is still open.
  server->submit_response(id, 413, {{"content-length", "0"}}, false);
  exchange();
  EXPECT_EQ(client.stream(id)->status, 413u);
  EXPECT_TRUE(client.stream(id)->head_ended_stream);
  // Once the stream is ended by the head, RST_STREAM with NO_ERROR tells the client to stop
  // sending the rest of the body.
  EXPECT_EQ(client.stream(id)->reset_code, kHttp2NoError);
  EXPECT_EQ(events.requests.at(id).closed, kHttp2NoError);
  EXPECT_EQ(server->open_streams(), 0u);
}

TEST_F(Http2SessionTest, RapidResetEndsTheConnectionWithGoaway) {
  struct Case {
    int resets;
    bool goaway;
  };
  // The bucket is refilled by one reset a second; no test runs long enough to refill 30.
  for (const Case& c : {Case{10, false}, Case{40, true}}) {
    SCOPED_TRACE(c.resets);
    Recorder recorder;
    // Each case builds its own session and client, so the reset count of one case cannot carry
    // over to the next.
    auto server = std::move(*Http2Session::create(recorder, {.reset_burst = 10, .reset_rate = 1}));
    H2ClientSession client;
    client.rapid_reset(c.resets, "/v1/chat");
    // All resets arrive in a single receive, so the burst has no time to refill.
    const bool reading = server->receive(client.output());
    std::string reply_bytes;
    server->produce(reply_bytes, SIZE_MAX);
    ASSERT_TRUE(client.input(reply_bytes));

    EXPECT_EQ(client.goaway().has_value(), c.goaway);
    EXPECT_EQ(server->finished(), c.goaway);
    // The session may report the end from the flood's own receive, or else from the next one.
    EXPECT_EQ(!reading || !server->receive(""), c.goaway);
    if (c.goaway) {
      EXPECT_NE(client.goaway()->error_code, kHttp2NoError);
    }
    // Every stream the burst opened was closed for the layer, as cancelled.
    for (const auto& [id, seen] : recorder.requests) EXPECT_EQ(seen.closed, kHttp2Cancel) << id;
  }
}

TEST_F(Http2SessionTest, ContinuationFloodEndsTheConnectionWithGoaway) {
  struct Case {
    int continuations;
    bool goaway;
  };
  // Eight empty CONTINUATION frames are accepted and a ninth ends the connection.
  for (const Case& c : {Case{8, false}, Case{9, true}}) {
    SCOPED_TRACE(c.continuations);
    Recorder recorder;
    auto server = std::move(*Http2Session::create(recorder));
    // GET, "/", "http" from the static table and ":authority: h", then empty CONTINUATION
    // frames; the last one ends the header block.
    std::string bytes = std::string(kHttp2Preface) + frame(0x4, 0x0, 0, "") +
                        frame(0x1, 0x1 /* END_STREAM */, 1, "\x82\x84\x86\x41\x01h");
    for (int i = 1; i <= c.continuations; ++i) {
      // Only the last frame carries END_HEADERS, so every frame before it extends the same header
      // block.
      bytes += frame(0x9, i == c.continuations ? 0x4 /* END_HEADERS */ : 0x0, 1, "");
    }
    server->receive(bytes);
    std::string reply_bytes;
    server->produce(reply_bytes, SIZE_MAX);
    H2ClientSession client;
    ASSERT_TRUE(client.input(reply_bytes));

    EXPECT_EQ(client.goaway().has_value(), c.goaway);
    EXPECT_EQ(server->finished(), c.goaway);
    // The request is delivered only when its header block is accepted.
    EXPECT_EQ(recorder.requests.contains(1), !c.goaway);
  }
}

TEST_F(Http2SessionTest, StalledStreamDoesNotHoldUpAnother) {
  start();
  const std::int32_t stalled = client.open("GET", "/a");
  const std::int32_t flowing = client.open("GET", "/b");
  exchange();
  // The client stops granting window to this stream only, so the connection keeps moving.
  client.stop_reading(stalled);
  const std::string body(200 * 1024, 'x');
  for (const std::int32_t id : {stalled, flowing}) {
    server->submit_response(id, 200, {}, true);
    // Each stream gets 200 KiB, more than the initial stream window, so both need window updates
    // to finish.
    server->submit_body(id, body, true);
  }
  exchange();

  EXPECT_TRUE(client.stream(flowing)->ended);
  EXPECT_EQ(client.stream(flowing)->body().size(), body.size());
  EXPECT_FALSE(client.stream(stalled)->ended);
  // The stream's window is the initial 65,535 bytes; the rest waits in the session.
  EXPECT_EQ(client.stream(stalled)->body().size(), 65535u);
  EXPECT_EQ(server->pending_body(stalled), body.size() - 65535u);
  EXPECT_NE(std::ranges::find(events.drained, stalled), events.drained.end());
  // The bytes left over for the stalled stream cannot go out until its window opens, so the
  // session does not ask to write.
  EXPECT_FALSE(server->wants_write());
}

TEST_F(Http2SessionTest, ClientResetClosesTheStreamAsCancelled) {
  start();
  const std::int32_t reset = client.open("POST", "/v1/chat", {}, std::string("{}"));
  const std::int32_t kept = client.open("POST", "/v1/chat", {}, std::string("{}"));
  exchange();
  server->submit_response(reset, 200, {}, true);
  server->submit_response(kept, 200, {}, true);
  exchange();
  // The reset happens after the replies' heads, while both streams are waiting for a body.
  client.reset(reset);
  exchange();
  EXPECT_EQ(events.requests.at(reset).closed, kHttp2Cancel);
  EXPECT_FALSE(events.requests.at(kept).closed.has_value());
  // The layer may still hand over a piece it had in hand: it goes nowhere.
  server->submit_body(reset, "late", true);
  // The kept stream is unaffected and still ends normally with its body.
  server->submit_body(kept, "done", true);
  exchange();
  EXPECT_TRUE(client.stream(reset)->data.empty());
  EXPECT_EQ(client.stream(kept)->body(), "done");
}

TEST_F(Http2SessionTest, GracefulShutdownNamesTheLastStreamAndSkipsLaterOnes) {
  start();
  const std::int32_t taken = client.open("GET", "/v1/chat");
  exchange();
  server->submit_response(taken, 200, {}, true);
  // The GOAWAY is produced while the taken stream still has its body to send.
  server->shutdown_gracefully();
  std::string goaway_bytes;
  server->produce(goaway_bytes, SIZE_MAX);
  // The client opens another stream before it reads the GOAWAY.
  const std::int32_t later = client.open("GET", "/v1/chat");
  // The later stream's head reaches the session after the GOAWAY has been written but before the
  // client reads it.
  server->receive(client.output());
  ASSERT_TRUE(client.input(goaway_bytes));
  exchange();

  ASSERT_TRUE(client.goaway().has_value());
  // The GOAWAY names the last stream taken, so the client knows the later one was never processed.
  EXPECT_EQ(client.goaway()->last_stream_id, taken);
  EXPECT_EQ(client.goaway()->error_code, kHttp2NoError);
  EXPECT_FALSE(events.requests.contains(later));
  // The session is not finished while the taken stream still owes a body; it finishes only once
  // that stream ends.
  EXPECT_FALSE(server->finished());

  server->submit_body(taken, "last words", true);
  exchange();
  EXPECT_EQ(client.stream(taken)->body(), "last words");
  EXPECT_TRUE(server->finished());
}

TEST_F(Http2SessionTest, EndsOnBytesThatAreNotThePreface) {
  start();
  // HTTP/1.1 text in place of the client preface makes receive return false and ends the session
  // at once.
  EXPECT_FALSE(server->receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(server->finished());
}

TEST_F(Http2SessionTest, AbandonClosesOpenStreamsAsCancelled) {
  start();
  const std::int32_t id = client.open("GET", "/v1/chat");
  exchange();
  // abandon reports every open stream closed as cancelled before it returns; no exchange is needed
  // to see it.
  server->abandon();
  EXPECT_EQ(events.requests.at(id).closed, kHttp2Cancel);
  EXPECT_EQ(server->open_streams(), 0u);
  EXPECT_TRUE(server->finished());
}

TEST_F(Http2SessionTest, ProduceHonoursItsBound) {
  start();
  const std::int32_t id = client.open("GET", "/big");
  exchange();
  server->submit_response(id, 200, {}, true);
  server->submit_body(id, std::string(40 * 1024, 'y'), true);
  std::string all;
  // Keeps producing while the session wants to write. Each call must add bytes, or the loop would
  // not end.
  while (server->wants_write()) {
    const std::size_t before = all.size();
    // The returned count stays within the bound passed, even while the 40 KiB body is pending.
    EXPECT_LE(server->produce(all, 1000), 1000u);
    ASSERT_GT(all.size(), before);
  }
  // The pieces, joined, must still decode as the whole reply.
  ASSERT_TRUE(client.input(all));
  EXPECT_EQ(client.stream(id)->body(), std::string(40 * 1024, 'y'));
}

// Events that run out of memory at one of the calls the session makes, as the layer above can.
class OutOfMemoryAt final : public Http2Session::Events {
 public:
  // Names the four request callbacks, and the constructor picks which one of them throws.
  enum class Call { kHead, kData, kEnd, kClose };
  explicit OutOfMemoryAt(Call call) : call_(call) {}
  void on_request_head(std::int32_t, HttpRequest, bool) override { reach(Call::kHead); }
  void on_request_data(std::int32_t, std::string_view) override { reach(Call::kData); }
  void on_request_end(std::int32_t) override { reach(Call::kEnd); }
  void on_stream_close(std::int32_t, std::uint32_t) override { reach(Call::kClose); }

 private:
  void reach(Call call) const {
    // Throws only at the chosen callback; the other three return normally.
    if (call == call_) throw std::bad_alloc();
  }
  Call call_;
};

// The session's calls come from inside nghttp2, which is C: memory that runs out in one must end
// the session (its connection alone), not unwind through the library.
TEST(Http2SessionOutOfMemory, ACallThatFailsEndsTheSessionAndNothingEscapes) {
  using Call = OutOfMemoryAt::Call;
  // The first request reaches the head, data and end callbacks. The reset of the second request
  // reaches the close callback.
  for (const Call call : {Call::kHead, Call::kData, Call::kEnd, Call::kClose}) {
    SCOPED_TRACE(static_cast<int>(call));
    OutOfMemoryAt events(call);
    auto session = Http2Session::create(events);
    ASSERT_TRUE(session.has_value()) << session.error();
    H2ClientSession client;
    client.open("POST", "/v1/chat", {}, std::string("hello"));
    // The body is left open, so that stream is still live when the reset arrives.
    const std::int32_t cancelled =
        client.open("POST", "/v1/chat", {}, std::string("hel"), "localhost", false);
    // The head must be out before the reset, or nghttp2 would drop both.
    std::string bytes = client.output();
    client.reset(cancelled);
    bytes += client.output();
    bool reading = true;
    // The bad_alloc must not come out of receive. Instead receive returns false and the session
    // counts as finished.
    EXPECT_NO_THROW(reading = (*session)->receive(bytes));
    EXPECT_FALSE(reading);
    EXPECT_TRUE((*session)->finished());
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
