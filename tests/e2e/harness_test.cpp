// The end-to-end harness itself: the fake upstream as seen through the test client, and the
// process runner against small shell programs standing in for the router.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/router_process.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Header lookups ignore case on both sides: "Content-Type" is read as "content-type" and
// "Set-Cookie" as "SET-COOKIE". Repeated headers keep their order through get_all.
TEST(FakeUpstreamTest, WholeReplyKeepsStatusHeadersAndBody) {
  FakeUpstream upstream;
  upstream.add_rule({.match = {.method = "GET", .path = "/v1/models"},
                     .action = Reply{.status = 203,
                                     .headers = {{"Content-Type", "application/json"},
                                                 {"Set-Cookie", "a=1"},
                                                 {"Set-Cookie", "b=2"}},
                                     .body = R"({"data":[]})"}});
  TestClient client;

  auto response = client.request("GET", upstream.url() + "/v1/models");

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 203);
  EXPECT_EQ(response->headers.get("content-type"), "application/json");
  EXPECT_THAT(response->headers.get_all("SET-COOKIE"), ElementsAre("a=1", "b=2"));
  // The rule set no Content-Length, yet one arrives giving the body's 11 bytes, so the upstream
  // derives it from the body.
  EXPECT_EQ(response->headers.get("Content-Length"), "11");
  EXPECT_EQ(response->body, R"({"data":[]})");
  // False for a transfer that ran to its end. The mid-stream test below shows it set when the
  // callback stops receiving.
  EXPECT_FALSE(response->hung_up);
}

// Rules are tried in the order they were added, and the first whose given fields all match
// answers. Fields left unset match anything, as the match-all rules in later tests rely on.
TEST(FakeUpstreamTest, FirstMatchingRuleAnswersAndOneShotRulesAreUsedUp) {
  FakeUpstream upstream;
  auto answer = [](std::string body) { return Reply{.status = 200, .body = std::move(body)}; };
  // Matches only a JSON body whose model is "alpha". The first case's "?stream=1" still matches,
  // because path excludes the query.
  upstream.add_rule({.match = {.method = "POST", .path = "/v1/chat", .model = "alpha"},
                     .action = answer("alpha")});
  // once = true: after answering one request, the rule is gone, so the third case finds nothing
  // and gets 404.
  upstream.add_rule(
      {.match = {.method = "POST", .path = "/v1/chat"}, .action = answer("once"), .once = true});
  // The trailing slash in the prefix lets "/v1/models/m1" through but not "/v1/models" itself.
  upstream.add_rule({.match = {.path_prefix = "/v1/models/"}, .action = answer("models")});
  // The target with its query tells pages of one path apart.
  upstream.add_rule({.match = {.target = "/models.md?page=2"}, .action = answer("page 2")});
  // target compares the whole target including the query, so "?page=3" matches neither page rule
  // and falls through to 404.
  upstream.add_rule({.match = {.target = "/models.md"}, .action = answer("page 1")});
  // The header value must match exactly; "Bearer k3" does not.
  upstream.add_rule({.match = {.authorization = "Bearer k2"}, .action = answer("k2")});
  TestClient client;

  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    long status;
    std::string body_part;
  };
  // In order: the one-shot rule is used up by the second case.
  const std::vector<Case> cases = {
      {"POST", "/v1/chat?stream=1", {}, R"({"model":"alpha"})", 200, "alpha"},
      {"POST", "/v1/chat", {}, R"({"model":"beta"})", 200, "once"},
      {"POST", "/v1/chat", {}, R"({"model":"beta"})", 404, "POST /v1/chat (model \"beta\")"},
      {"POST", "/v1/chat", {}, "not json", 404, "POST /v1/chat"},
      {"GET", "/v1/chat", {}, "", 404, "GET /v1/chat"},
      {"GET", "/v1/models/m1", {}, "", 200, "models"},
      {"GET", "/v1/models", {}, "", 404, "GET /v1/models"},
      {"GET", "/models.md?page=2", {}, "", 200, "page 2"},
      {"GET", "/models.md", {}, "", 200, "page 1"},
      {"GET", "/models.md?page=3", {}, "", 404, "GET /models.md?page=3"},
      {"GET", "/other", {{"Authorization", "Bearer k2"}}, "", 200, "k2"},
      {"GET", "/other", {{"Authorization", "Bearer k3"}}, "", 404, "GET /other"},
  };
  // An unmatched request gets 404 with a body naming the method and target, plus the model when
  // the body is JSON carrying one. Non-200 cases therefore check a substring: the "not json" case
  // still names the method and path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto response = client.request(c.method, upstream.url() + c.target, c.headers, c.body);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response->body, c.body_part);
    } else {
      EXPECT_THAT(response->body, HasSubstr(c.body_part));
    }
  }
}

TEST(FakeUpstreamTest, LogsEveryRequestAndKeepsTheConnectionAlive) {
  FakeUpstream upstream;
  upstream.add_rule({.match = {}, .action = Reply{.status = 200, .body = "ok"}});
  TestClient client;
  // Non-ASCII and a NUL byte: the log keeps the body byte for byte.
  const std::string body = "{\"a\":\"\xC3\xA9\"}\n\0end"s;

  // X-Multi is sent twice to check that get_all keeps both values in order. The body was built
  // with the `s` suffix, so it keeps the NUL and the bytes after it; a plain literal converted to
  // std::string would stop at the NUL, and the Content-Length check would then compare a shorter
  // size.
  auto first = client.request(
      "POST", upstream.url() + "/v1/messages?beta=true",
      {{"Content-Type", "application/json"}, {"X-Trace", "t1"}, {"X-Multi", "a"}, {"X-Multi", "b"}},
      body);
  auto second = client.request("GET", upstream.url() + "/healthz");

  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  // The log is read only after both entries are there, so the checks do not depend on when the
  // server records a request relative to sending its reply.
  ASSERT_TRUE(upstream.wait_for_requests(2, 2s));
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/v1/messages?beta=true");
  // target keeps the query string, and path drops it.
  EXPECT_EQ(post.path, "/v1/messages");
  EXPECT_EQ(post.headers.get("content-type"), "application/json");
  EXPECT_EQ(post.headers.get("x-trace"), "t1");
  EXPECT_THAT(post.headers.get_all("x-multi"), ElementsAre("a", "b"));
  EXPECT_EQ(post.headers.get("content-length"), std::to_string(body.size()));
  EXPECT_EQ(post.body, body);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/healthz");
  EXPECT_EQ(requests[1].body, "");
  // One TestClient sent both requests over one connection. Combined with closed_by_peer being
  // false, this shows the first reply left the connection open.
  EXPECT_EQ(requests[1].connection_id, post.connection_id);
  EXPECT_LE(post.arrival, requests[1].arrival);
  EXPECT_FALSE(upstream.closed_by_peer(post.connection_id));
}

TEST(FakeUpstreamTest, AnswersExpectContinueInsteadOfLettingTheClientWait) {
  FakeUpstream upstream;
  upstream.add_rule({.match = {}, .action = Reply{.status = 200, .body = "ok"}});
  TestClient client;
  const std::string body(4096, 'x');

  auto started = Clock::now();
  // 4096 bytes with Expect: 100-continue. The 900 ms bound below sits under the one-second wait
  // the existing comment describes, so a missing interim reply shows up as slowness.
  auto response =
      client.request("POST", upstream.url() + "/upload", {{"Expect", "100-continue"}}, body);

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "ok");
  // Without the interim reply libcurl waits a whole second before sending the body anyway.
  EXPECT_LT(Clock::now() - started, 900ms);
  ASSERT_TRUE(upstream.wait_for_requests(1, 2s));
  EXPECT_EQ(upstream.requests()[0].body, body);
  // Only Expect was sent, so this also shows the client added no Content-Type of its own to the
  // POST.
  EXPECT_FALSE(upstream.requests()[0].headers.contains("Content-Type"));
}

// The delays are 0, 80 and 80 ms, so the stream cannot finish in under 160 ms. The 5 s upper bound
// only catches a hang.
TEST(FakeUpstreamTest, StreamArrivesInTheGivenPiecesWithTheirDelays) {
  FakeUpstream upstream;
  const std::vector<Piece> pieces = {
      {0ms, "data: {\"a\""}, {80ms, ":1}\n\ndata: {\"b\":"}, {80ms, "2}\n\ndata: [DONE]\n\n"}};
  upstream.add_rule(
      {.match = {.path = "/stream"},
       .action = Stream{
           .status = 200, .headers = {{"Content-Type", "text/event-stream"}}, .pieces = pieces}});
  upstream.add_rule({.match = {.path = "/after"}, .action = Reply{.status = 204}});
  TestClient client;
  std::vector<std::string> deliveries;

  auto started = Clock::now();
  // Returning true keeps the transfer going. Each delivery is compared to one piece, so the three
  // pieces must reach the callback as three separate deliveries, neither merged nor split.
  auto response = client.request_streamed("POST", upstream.url() + "/stream", {}, "{}",
                                          [&](std::string_view bytes) {
                                            deliveries.emplace_back(bytes);
                                            return true;
                                          });
  auto elapsed = Clock::now() - started;
  auto after = client.request("GET", upstream.url() + "/after");

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  // The Stream action sets no length, so the body goes out chunked.
  EXPECT_EQ(response->headers.get("transfer-encoding"), "chunked");
  EXPECT_EQ(response->headers.get("content-type"), "text/event-stream");
  std::vector<std::string> expected;
  for (const auto& piece : pieces) expected.push_back(piece.bytes);
  EXPECT_EQ(deliveries, expected);
  EXPECT_EQ(response->body, expected[0] + expected[1] + expected[2]);
  EXPECT_GE(elapsed, 160ms);
  EXPECT_LT(elapsed, 5s);
  // The body ended properly, so the connection is reused for the next request.
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 204);
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
}

// Returning false at the first delivery stops the transfer. hung_up records that, and the body
// holds only the first piece.
TEST(FakeUpstreamTest, SeesTheClientHangUpInTheMiddleOfAStream) {
  FakeUpstream upstream;
  upstream.add_rule(
      {.match = {},
       .action =
           Stream{.status = 200, .pieces = {{0ms, "data: first\n\n"}, {10s, "data: late\n\n"}}}});
  TestClient client;

  auto response = client.request_streamed("GET", upstream.url() + "/stream", {}, "",
                                          [](std::string_view) { return false; });

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_TRUE(response->hung_up);
  EXPECT_EQ(response->body, "data: first\n\n");
  ASSERT_TRUE(upstream.wait_for_requests(1, 2s));
  const auto id = upstream.requests()[0].connection_id;
  // Seen during the ten-second wait, not at a later write.
  EXPECT_TRUE(upstream.wait_for_close(id, 3s));
}

// Each case gets its own upstream and client, so one failure's connection cannot carry into the
// next.
TEST(FakeUpstreamTest, FailuresReachTheClientAsTheirOwnKindOfError) {
  struct Case {
    std::string name;
    std::optional<Action> action;  // none: connect to the refusing port
    ClientError::Kind kind;
    // True only where the client ends the connection itself: the stall, which it abandons on its
    // time-out.
    bool client_closes;
  };
  const std::vector<Case> cases = {
      {"stall", Stall{}, ClientError::Kind::kTimeout, true},
      {"close mid-body",
       Stream{.status = 200, .pieces = {{0ms, "data: par"}}, .close_mid_body = true},
       ClientError::Kind::kBrokenBody, false},
      {"hang up", Hangup{}, ClientError::Kind::kEmptyReply, false},
      {"refused", std::nullopt, ClientError::Kind::kConnectFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream;
    if (c.action) upstream.add_rule({.match = {}, .action = *c.action});
    TestClient client;
    // Only the stall waits for the time-out; the others get room so a loaded machine cannot
    // turn their failure into a time-out.
    const bool stalls = c.kind == ClientError::Kind::kTimeout;
    constexpr auto kStallTimeout = 300ms;
    client.set_timeout(stalls ? kStallTimeout : 10s);
    // The refused case adds no rule and connects to refused_url instead.
    const std::string url = c.action ? upstream.url() : FakeUpstream::refused_url();

    auto started = Clock::now();
    auto response = client.request("GET", url + "/v1/models");
    auto elapsed = Clock::now() - started;

    // gtest evaluates the streamed message only when the assertion fails, and that happens only
    // when response holds a value, so reading status there is valid.
    ASSERT_FALSE(response) << "status " << response->status;
    EXPECT_EQ(response.error().kind, c.kind) << response.error().message;
    if (stalls) {
      // The client's own time-out ended it, not an early failure. libcurl keeps time in whole
      // milliseconds on its own monotonic clock, so it may fire a hair before ours says 300 ms.
      constexpr auto kLibcurlRounding = 10ms;
      // With 300 ms and 10 ms, the elapsed time must be at least 290 ms.
      EXPECT_GE(elapsed, kStallTimeout - kLibcurlRounding);
    }
    // A refused connection never reaches a server, so there is no log entry to inspect.
    if (!c.action) continue;
    ASSERT_TRUE(upstream.wait_for_requests(1, 2s));
    const auto id = upstream.requests()[0].connection_id;
    if (c.client_closes) {
      EXPECT_TRUE(upstream.wait_for_close(id, 2s));
    } else {
      EXPECT_FALSE(upstream.closed_by_peer(id));
    }
  }
}

// The stall runs on its own thread with a 1 s timeout. The main thread first waits until the stall
// is logged, so the quick request is certainly sent while the stall is pending. The quick request
// gets only 500 ms, less than the stall's second, so a server answering one connection at a time
// would make it time out.
TEST(FakeUpstreamTest, AStalledConnectionDoesNotHoldUpOthers) {
  FakeUpstream upstream;
  upstream.add_rule({.match = {.path = "/stall"}, .action = Stall{}});
  upstream.add_rule({.match = {.path = "/quick"}, .action = Reply{.status = 200, .body = "q"}});
  std::optional<ClientError::Kind> stalled_error;
  std::thread stalled([&] {
    TestClient client;
    client.set_timeout(1s);
    auto response = client.request("GET", upstream.url() + "/stall");
    if (!response) stalled_error = response.error().kind;
  });
  ASSERT_TRUE(upstream.wait_for_requests(1, 2s));

  TestClient client;
  client.set_timeout(500ms);
  auto quick = client.request("GET", upstream.url() + "/quick");
  // Joined before stalled_error is read, because that thread writes it.
  stalled.join();

  ASSERT_TRUE(quick) << quick.error().message;
  EXPECT_EQ(quick->body, "q");
  EXPECT_EQ(stalled_error, ClientError::Kind::kTimeout);
}

// Destroying the upstream while a request stalls must end that request. kEmptyReply arriving well
// under the client's 10 s timeout shows the server closed the connection; the client did not give
// up.
TEST(FakeUpstreamTest, StoppingClosesConnectionsThatAreStillWaiting) {
  auto upstream = std::make_unique<FakeUpstream>();
  upstream->add_rule({.match = {}, .action = Stall{}});
  // Copied first, because the upstream is destroyed before the thread is guaranteed to have used
  // its URL.
  const std::string url = upstream->url();
  std::optional<ClientError> error;
  Clock::duration waited{};
  std::thread waiting([&] {
    TestClient client;
    client.set_timeout(10s);
    auto started = Clock::now();
    auto response = client.request("GET", url + "/v1/models");
    waited = Clock::now() - started;
    if (!response) error = response.error();
  });
  ASSERT_TRUE(upstream->wait_for_requests(1, 2s));

  upstream.reset();
  waiting.join();

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, ClientError::Kind::kEmptyReply) << error->message;
  EXPECT_LT(waited, 5s);
}

// The second request fails with kConnectFailed after the reset, so the kept-alive connection does
// not still answer and nothing still listens.
TEST(FakeUpstreamTest, StoppingClosesIdleKeptAliveConnections) {
  TestClient client;  // outlives the server, holding its connection open
  auto upstream = std::make_unique<FakeUpstream>();
  upstream->add_rule({.match = {}, .action = Reply{.status = 200, .body = "ok"}});
  const std::string url = upstream->url() + "/healthz";
  auto served = client.request("GET", url);
  ASSERT_TRUE(served) << served.error().message;

  upstream.reset();  // returns only once the idle connection's thread has ended
  auto after = client.request("GET", url);

  ASSERT_FALSE(after) << "status " << after->status;
  EXPECT_EQ(after.error().kind, ClientError::Kind::kConnectFailed) << after.error().message;
}

constexpr const char* kShell = "/bin/sh";

// The shell stands in for the router. It prints the listening line that wait_for_listening reads
// the port 1234 from, then loops. The trap turns stop's interrupt into exit 0, hence exit code 0,
// no signal and not killed.
TEST(RouterProcessTest, StopInterruptsAndCollectsTheOutput) {
  RouterProcess process(kShell);
  // The trap comes before the line: a stop may follow the line at once, and an interrupt that
  // arrived before the trap would end the shell by the signal instead.
  ASSERT_TRUE(process.start({"-c",
                             "trap \"exit 0\" INT; echo \"Pellorin listening on 127.0.0.1:1234\"; "
                             "while :; do sleep 0.05; done"}));

  auto port = process.wait_for_listening(5s);

  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(*port, 1234);
  EXPECT_EQ(process.port(), 1234);
  auto result = process.stop(5s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->signal, 0);
  EXPECT_FALSE(result->killed);
  EXPECT_EQ(result->stdout_text, "Pellorin listening on 127.0.0.1:1234\n");
  EXPECT_EQ(result->stderr_text, "");
}

// The variable is set in the test process so the child would inherit it. The nullopt override must
// remove it: `${VAR-unset}` prints "unset" only for an unset variable, not for an empty one. "sh"
// becomes $0 and "--port" $1. The variable is unset after the run so later tests see the original
// environment.
TEST(RouterProcessTest, RunToExitReportsAFailingProgramWithItsArgumentsAndEnvironment) {
  ::setenv("PELLORIN_HARNESS_DROPPED", "inherited", 1);
  RouterProcess process(kShell);
  ASSERT_TRUE(process.start(
      {"-c",
       "echo \"bad option: $1 $PELLORIN_HARNESS_VALUE\" >&2; "
       "echo \"${PELLORIN_HARNESS_DROPPED-unset}\"; exit 3",
       "sh", "--port"},
      {{"PELLORIN_HARNESS_VALUE", "v1"}, {"PELLORIN_HARNESS_DROPPED", std::nullopt}}));

  auto result = process.run_to_exit(5s);
  ::unsetenv("PELLORIN_HARNESS_DROPPED");

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_FALSE(result->killed);
  EXPECT_EQ(result->stderr_text, "bad option: --port v1\n");
  EXPECT_EQ(result->stdout_text, "unset\n");
}

// trap '' ignores the interrupt, so the 200 ms grace runs out and stop falls back to SIGKILL. A
// signal death reports exit code -1.
TEST(RouterProcessTest, StopKillsAProgramThatIgnoresTheInterrupt) {
  RouterProcess process(kShell);
  ASSERT_TRUE(process.start({"-c", "trap '' INT; echo ready; while :; do sleep 0.05; done"}));
  ASSERT_TRUE(process.wait_for_line("ready", 5s));

  auto result = process.stop(200ms);

  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->killed);
  EXPECT_EQ(result->signal, SIGKILL);
  EXPECT_EQ(result->exit_code, -1);
  EXPECT_EQ(result->stdout_text, "ready\n");
}

// The loop never ends, so only the kill stops it. The result is killed by SIGKILL no earlier than
// the 200 ms timeout.
TEST(RouterProcessTest, RunToExitKillsAProgramThatOutlivesItsTimeout) {
  RouterProcess process(kShell);
  ASSERT_TRUE(process.start({"-c", "while :; do sleep 0.05; done"}));

  auto started = Clock::now();
  auto result = process.run_to_exit(200ms);

  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->killed);
  EXPECT_EQ(result->signal, SIGKILL);
  EXPECT_GE(Clock::now() - started, 200ms);
}

// The program exits without a listening line. The wait must end at that exit, long before 10 s,
// with an error quoting what stdout held. stderr can still be collected by run_to_exit afterwards.
TEST(RouterProcessTest, WaitingForALineEndsWhenTheProgramExits) {
  RouterProcess process(kShell);
  ASSERT_TRUE(process.start({"-c", "echo starting; echo 'cannot bind' >&2; exit 1"}));

  auto started = Clock::now();
  auto port = process.wait_for_listening(10s);

  ASSERT_FALSE(port);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_THAT(port.error(), HasSubstr("starting"));
  auto result = process.run_to_exit(5s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_EQ(result->stderr_text, "cannot bind\n");
}

// The pipe is made without close-on-exec. The script checks /proc for both descriptor numbers and
// prints nothing for closed ones, so the expected stdout is only the readlink line, which shows
// standard input is /dev/null.
TEST(RouterProcessTest, ChildGetsOnlyItsStandardDescriptors) {
  // A descriptor opened without close-on-exec, as a library might.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  RouterProcess process(kShell);
  const std::string script = "for fd in " + std::to_string(leaky[0]) + " " +
                             std::to_string(leaky[1]) +
                             "; do if [ -e /proc/$$/fd/$fd ]; then echo \"open $fd\"; fi; done; "
                             "readlink /proc/$$/fd/0";
  ASSERT_TRUE(process.start({"-c", script}));

  auto result = process.run_to_exit(5s);
  ::close(leaky[0]);
  ::close(leaky[1]);

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, "/dev/null\n");
  EXPECT_EQ(result->exit_code, 0);
}

TEST(RouterProcessTest, StartFailsForAMissingProgram) {
  RouterProcess process("/nonexistent/pellorin-harness-missing");

  auto started = process.start({});

  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), HasSubstr("/nonexistent/pellorin-harness-missing"));
  // Nothing was started, so stop has no process to stop and returns an error too.
  EXPECT_FALSE(process.stop(1s));
}

// cat shows the file holds exactly the given text, with no newline added, at the path returned.
// The state directory exists before the file is used.
TEST(RouterProcessTest, WritesTheRegistryBesideAnExistingStateDirectory) {
  RouterProcess process(kShell);

  auto registry = process.write_registry(R"({"models":[]})");

  EXPECT_TRUE(std::filesystem::is_directory(process.state_dir()));
  ASSERT_TRUE(process.start({"-c", "cat \"$1\"", "sh", registry}));
  auto result = process.run_to_exit(5s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, R"({"models":[]})");
}

// Binding a fresh loopback socket to the returned port shows it was free when checked.
// SOCK_CLOEXEC keeps this descriptor out of any child started meanwhile.
TEST(PickFreePortTest, GivesALoopbackPortThatCanBeBound) {
  auto port = pick_free_port();

  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
