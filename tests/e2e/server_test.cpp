// The router process: its modes and start-up refusals, the discovery task it starts, the health
// route, the access gate and update draining, spoken to over HTTP as a client would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/json.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/h2_client.hpp"
#include "support/raw_http1.hpp"
#include "support/router_process.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;

// The key is longer than the 32-character minimum that the short-key refusal below enforces, so
// every router started with key_env accepts it. It is sent either as a Bearer token or as an
// x-api-key value.
const std::string kKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";  // 38 characters

// Builds registry JSON with one model, "chat", on an empty "default" profile and a limit of 5
// requests per minute. Any router_member text is spliced in raw as the value of a "router" key, so
// the caller must pass valid JSON.
std::string registry(std::string_view router_member = "") {
  std::string text =
      R"({"requests_per_minute": 5, "models": {"chat": {"connection_profile": "default"}},)"
      R"( "profiles": {"default": {}})";
  // The member is added before the closing brace. For example, registry(R"({"require_api_key":
  // false})") ends in `{"default": {}}, "router": {"require_api_key": false}}`.
  if (!router_member.empty()) text += R"(, "router": )" + std::string(router_member);
  return text + "}";
}

// Sets the key by value and clears the file variable with nullopt, because the router refuses to
// start when both are set (see the "both key variables" case).
EnvOverrides key_env() {
  return {{"PELLORIN_API_KEY", kKey}, {"PELLORIN_API_KEY_FILE", std::nullopt}};
}

// The default port "0" serves callers that only wait for the listening line or a refusal and never
// connect at a chosen port.
std::vector<std::string> server_args(RouterProcess& router, const std::string& registry_path,
                                     std::string port = "0") {
  return {"--config", registry_path, "--state-dir", router.state_dir(), "--port", std::move(port)};
}

// Starts one keyed router per test and talks to it through a shared TestClient. Each test must
// call start() first, because url() and send() use the port that start() records.
class RunningRouter : public ::testing::Test {
 protected:
  // The free port is closed again before the router binds it, so another process may take it in
  // between: a router that cannot bind is started again on another port.
  void start(std::string_view router_member = "") {
    constexpr int kTries = 5;
    // Each attempt builds a new RouterProcess with its own state directory, so nothing from a
    // failed attempt is reused.
    for (int attempt = 1; attempt <= kTries; ++attempt) {
      router_ = std::make_unique<RouterProcess>();
      registry_path_ = router_->write_registry(registry(router_member));
      auto port = pick_free_port();
      ASSERT_TRUE(port.has_value()) << port.error();
      port_ = *port;
      ASSERT_TRUE(
          router_->start(server_args(*router_, registry_path_, std::to_string(port_)), key_env()));
      // The listening line is the readiness signal; a request sent before it could reach an
      // unbound port.
      auto line = router_->wait_for_line("Pellorin listening on ", 20s);
      if (!line) {
        // With no line, the process is run to its end so its stderr can tell a lost port race from
        // any other start-up failure. Only the bind message on attempts one to four retries;
        // everything else fails the test with the wait's error.
        auto ended = router_->run_to_exit(5s);
        const bool bind_failed =
            ended && ended->stderr_text.find("Cannot bind pellorin listener") != std::string::npos;
        if (bind_failed && attempt < kTries) continue;
        FAIL() << line.error();
      }
      // The line must name the exact loopback address and the port chosen for this attempt.
      EXPECT_EQ(*line, "Pellorin listening on 127.0.0.1:" + std::to_string(port_));
      return;
    }
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // A transport failure is recorded as a test failure rather than thrown. A default Response is
  // then returned, so the caller's own checks run against it instead of reaching into an error.
  Response send(std::string_view method, std::string_view path, Headers headers = {},
                std::string body = {}) {
    auto response = client_.request(method, url(path), headers, body);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(Response{});
  }

  static Headers bearer() {
    Headers headers;
    headers.add("authorization", "Bearer " + kKey);
    return headers;
  }

  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  std::string registry_path_;
  std::uint16_t port_ = 0;
};

// The exact 401 body. The same code appears in the error object and in error_details, which also
// marks the request as rejected, not retryable, and carries status 401.
const char* kInvalidKeyBody =
    R"({"error":{"code":"invalid_api_key","message":"Invalid router API key","param":null,)"
    R"("type":"api_error"},"error_details":{"code":"invalid_api_key","completion_state":)"
    R"("rejected","http_status":401,"retryable":false}})";

TEST_F(RunningRouter, HealthRouteUnknownPathsAndMethods) {
  start();
  auto health = send("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"service":"pellorin","status":"ok","version":"0.9.18"})");
  EXPECT_EQ(health.headers.get("content-type"), "application/json");
  // HEAD gives the same status as GET but an empty body.
  auto head = send("HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The probe takes no body: one declared is refused on its head, unread, and the connection
  // closed; a length of 0 declares none.
  auto with_body = send("GET", "/healthz", {}, "x");
  EXPECT_EQ(with_body.status, 413);
  EXPECT_EQ(with_body.headers.get("connection"), "close");
  // An explicit length of 0 is treated as no body, so the probe answers 200 on a kept connection.
  EXPECT_EQ(send("GET", "/healthz", {{"content-length", "0"}}).status, 200);

  // Unknown paths give an empty 404 whether or not the key is present.
  for (const auto& headers : {Headers{}, bearer()}) {
    auto unknown = send("GET", "/nowhere", headers);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "");
  }

  // A wrong method on a known route gives 405 with Allow: POST only when the key is present.
  // Without the key, the gate answers first with the standard 401 and x-should-retry false.
  auto with_key = send("GET", "/api/update/drain", bearer());
  EXPECT_EQ(with_key.status, 405);
  EXPECT_EQ(with_key.headers.get("allow"), "POST");
  auto without_key = send("GET", "/api/update/drain");
  EXPECT_EQ(without_key.status, 401);
  EXPECT_EQ(without_key.body, kInvalidKeyBody);
  EXPECT_EQ(without_key.headers.get("x-should-retry"), "false");
}

// Each row posts to the resume route with its headers. The scheme word "Bearer" is case-sensitive,
// exactly one space must follow it, a bare key is refused, and an x-api-key value must match
// exactly.
TEST_F(RunningRouter, KeyMatrix) {
  start();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"authorization", "Bearer " + kKey}}, 200},
      {{{"authorization", "bearer " + kKey}}, 401},
      {{{"authorization", "Bearer  " + kKey}}, 401},
      {{{"authorization", kKey}}, 401},
      {{{"x-api-key", kKey}}, 200},
      {{{"x-api-key", kKey + "x"}}, 401},
      {{}, 401},
      // A text authorization decides alone.
      {{{"authorization", "Bearer wrong"}, {"x-api-key", kKey}}, 401},
      // An authorization value that is not text counts as absent.
      {{{"authorization", "Bearer \x80"}, {"x-api-key", kKey}}, 200},
  };
  for (const auto& c : cases) {
    Headers headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    auto response = send("POST", "/api/update/resume", headers);
    // The first header's value labels a failing row; the empty row prints nothing.
    EXPECT_EQ(response.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    if (c.status == 401) {
      EXPECT_EQ(response.body, kInvalidKeyBody);
    }
  }
}

// With require_api_key false in the registry's router member, a keyless request passes only when
// it looks local. That means no origin or a localhost one, no cross-site fetch, and a Host naming
// the listener. "null", an empty origin, "Cross-Site" in mixed case and a foreign Host are each
// refused.
TEST_F(RunningRouter, LoopbackWaiverFollowsTheRegistry) {
  start(R"({"require_api_key": false})");
  // The listener's own host:port, used both as Host and as the HTTP/2 authority.
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{}, 200},
      {{{"origin", "http://localhost:3000"}}, 200},
      {{{"origin", "null"}}, 401},
      {{{"origin", ""}}, 401},
      {{{"origin", "http://example.com"}}, 401},
      {{{"sec-fetch-site", "Cross-Site"}}, 401},
      {{{"sec-fetch-site", "same-site"}}, 200},
      {{{"host", "example.com"}}, 401},
  };
  for (const auto& c : cases) {
    Headers headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    auto response = send("POST", "/api/update/resume", headers);
    EXPECT_EQ(response.status, c.status)
        << (c.headers.empty() ? "none" : c.headers[0].first + ": " + c.headers[0].second);
  }

  // Over HTTP/1.1 an absolute-form target's authority is the host, whatever Host says.
  struct AbsoluteCase {
    std::string target, host;
    std::string status_line;
  } absolute_cases[] = {
      {"http://evil.example/api/update/resume", host, "HTTP/1.1 401"},
      {"http://" + host + "/api/update/resume", "evil.example", "HTTP/1.1 200"},
  };
  // exchange_http1 sends these exact bytes, so the request-line target and the Host header can
  // disagree.
  for (const auto& c : absolute_cases) {
    SCOPED_TRACE(c.target + " host " + c.host);
    const std::string reply =
        exchange_http1(port_, "POST " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // rfind at position 0 checks that the reply begins with the version and code; the reason
    // phrase is not compared.
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
  }

  // Over HTTP/2 the host is the ":authority"; a host field beside it must name the same host.
  struct H2Case {
    std::string authority;
    Headers headers;
    unsigned status;
  } h2_cases[] = {
      {host, {}, 200},
      {"evil.example", {}, 401},
      {"evil.example", {{"host", host}}, 400},
      {host, {{"host", "evil.example"}}, 400},
  };
  // One HTTP/2 connection carries all four cases as separate streams in order. A 400 on one stream
  // must therefore leave the connection usable for the next case.
  auto h2 = H2Client::connect(port_);
  ASSERT_TRUE(h2.has_value()) << h2.error();
  for (const auto& c : h2_cases) {
    SCOPED_TRACE(c.authority + " " + header_or_absent(c.headers, "host"));
    // The authority is passed apart from the headers, so a case can add a host field that
    // conflicts with it. Such a conflict gives 400 rather than 401, whichever side names the
    // foreign host.
    const auto id =
        (*h2)->session().open("POST", "/api/update/resume", c.headers, std::string(), c.authority);
    // The status is read only after the stream has closed, so the response head has arrived.
    ASSERT_TRUE((*h2)->wait_closed(id));
    EXPECT_EQ((*h2)->stream(id)->status, c.status);
  }

  // Requiring the key again takes effect on the next request, without a restart.
  std::filesystem::remove(registry_path_);
  router_->write_registry(registry(R"({"require_api_key": true})"));
  EXPECT_EQ(send("POST", "/api/update/resume").status, 401);
}

// Both calls answer with the resulting draining flag. The health probe stays 200 while draining.
TEST_F(RunningRouter, DrainAndResume) {
  start();
  auto drain = send("POST", "/api/update/drain", bearer());
  EXPECT_EQ(drain.status, 200);
  EXPECT_EQ(drain.body, R"({"ok":true,"update_draining":true})");
  EXPECT_EQ(send("GET", "/healthz").status, 200);
  auto resume = send("POST", "/api/update/resume", bearer());
  EXPECT_EQ(resume.status, 200);
  EXPECT_EQ(resume.body, R"({"ok":true,"update_draining":false})");
}

// A connection a client opened and holds without a word, or part-way through a head.
class HeldConnection {
 public:
  // Connects to the loopback listener and sends `sent` once. connected_ is true only when the
  // socket opened, connect succeeded and a single send wrote every byte. An empty `sent` sends
  // zero bytes, which returns 0 and counts as success. MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE in the test process.
  HeldConnection(std::uint16_t port, std::string_view sent)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd_, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size());
  }
  // The connection stays open exactly as long as the object lives.
  ~HeldConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that two objects never close the same descriptor.
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(RunningRouter, HeldConnectionsDelayNeitherTheHealthRouteNorAKeyedRequest) {
  start();
  // A process without the key holds a thousand connections: half silent, half part-way through
  // a head.
  std::vector<std::unique_ptr<HeldConnection>> held;
  // Even indices stay silent. Odd ones send a request line without the blank line that ends a
  // head, leaving an incomplete head open. The test process needs room for a thousand more
  // descriptors.
  for (int i = 0; i < 1000; ++i) {
    held.push_back(std::make_unique<HeldConnection>(
        port_, i % 2 == 0 ? std::string_view() : std::string_view("GET /healthz HTTP/1.1\r\n")));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  // The 2 s timeout makes a blocked router fail the request instead of hanging the test; the real
  // bound is the 500 ms check below.
  client_.set_timeout(2s);
  // Both a keyless health probe and a keyed route must answer quickly while the thousand
  // connections are still held.
  for (const bool keyed : {false, true}) {
    const auto began = std::chrono::steady_clock::now();
    auto response = keyed ? send("POST", "/api/update/resume", bearer()) : send("GET", "/healthz");
    EXPECT_EQ(response.status, 200) << keyed;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms) << keyed;
  }
}

// Each case launches a fresh process with its own arguments and environment. It expects exit code
// 1, exactly one stderr line prefixed "pellorin: ", and empty stdout.
TEST(RouterCommandLine, StartRefusals) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(RouterProcess&, const std::string&)> args;
    EnvOverrides env;
    std::string message;
  } cases[] = {
      {"no arguments",
       [](RouterProcess&, const std::string&) { return std::vector<std::string>{}; }, key_env(),
       "--config is required"},
      {"joined value",
       [](RouterProcess&, const std::string&) { return std::vector<std::string>{"--port=1"}; },
       key_env(), "Unknown argument --port=1"},
      {"trailing option",
       [](RouterProcess& r, const std::string&) {
         // "--config" comes last with nothing after it, so its value is missing rather than
         // invalid.
         return std::vector<std::string>{"--state-dir", r.state_dir(), "--config"};
       },
       key_env(), "Missing value for --config"},
      {"no state dir",
       [](RouterProcess&, const std::string& reg) {
         // The registry path is valid, so the only fault is the missing --state-dir.
         return std::vector<std::string>{"--config", reg};
       },
       key_env(), "--state-dir is required"},
      {"short key",
       [](RouterProcess& r, const std::string& reg) { return server_args(r, reg); },
       {{"PELLORIN_API_KEY", std::string(31, 'k')}, {"PELLORIN_API_KEY_FILE", std::nullopt}},
       "Router API key must contain at least 32 characters"},
      {"both key variables",
       [](RouterProcess& r, const std::string& reg) { return server_args(r, reg); },
       {{"PELLORIN_API_KEY", kKey}, {"PELLORIN_API_KEY_FILE", "/nonexistent"}},
       "Choose PELLORIN_API_KEY or PELLORIN_API_KEY_FILE"},
      {"remote upstream",
       [](RouterProcess& r, const std::string& reg) {
         auto args = server_args(r, reg);
         // The extra option names an address that is not loopback; the refusal comes from the
         // option check itself.
         args.insert(args.end(), {"--upstream-url", "http://192.0.2.1/v1"});
         return args;
       },
       key_env(), "Alternate upstream must be explicit loopback test fixture"},
      {"corrupt recovery state",
       [](RouterProcess& r, const std::string& reg) {
         // Writes a whitespace-only recovery file into a "state" directory under the temp
         // directory. args[3], the value after "--state-dir", is then pointed there, so start-up
         // reads the file and refuses it.
         r.write_file("state/model-recovery.json", "  \n");
         auto args = server_args(r, reg);
         args[3] = r.temp_dir().str() + "/state";
         return args;
       },
       key_env(), "Invalid model recovery state"},
      {"invalid registry",
       [](RouterProcess& r, const std::string&) {
         // The registry text "{" is cut short; the valid registry path passed in is ignored.
         return server_args(r, r.write_file("bad.json", "{"));
       },
       key_env(), "Invalid model registry JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterProcess router;
    // Every case gets a valid registry, even those that do not use it, so the only fault is the
    // one the case introduces.
    auto reg = router.write_registry(registry());
    // A successful start only means the process launched; the refusal shows up in run_to_exit.
    ASSERT_TRUE(router.start(c.args(router, reg), c.env));
    auto result = router.run_to_exit(20s);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, 1);
    EXPECT_EQ(result->stderr_text, "pellorin: " + c.message + "\n");
    EXPECT_EQ(result->stdout_text, "");
  }
}

TEST(RouterCommandLine, SecondRouterOnTheSameStateDirectoryIsRefused) {
  RouterProcess first;
  auto reg = first.write_registry(registry());
  ASSERT_TRUE(first.start(server_args(first, reg), key_env()));
  ASSERT_TRUE(first.wait_for_listening(20s).has_value());

  RouterProcess second;
  // The second process gets the first one's arguments, including its state directory and registry.
  ASSERT_TRUE(second.start(server_args(first, reg), key_env()));
  auto result = second.run_to_exit(20s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_EQ(result->stderr_text, "pellorin: Another pellorin owns this state directory\n");

  // The first router still stops with exit 0 after refusing the second.
  auto stopped = first.stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->exit_code, 0);
}

// The host is bound as written beside its port: a literal IPv6 address with or without its
// brackets. The listening line shows the option's text.
TEST(RouterCommandLine, AnIpv6HostIsBoundWithOrWithoutBrackets) {
  for (const std::string host : {"[::1]", "::1"}) {
    SCOPED_TRACE(host);
    std::unique_ptr<RouterProcess> router;
    // The lambda launches the process on the port it is given, with --host appended after the
    // server arguments.
    auto port = start_on_free_port(router, [&](RouterProcess& process, std::uint16_t port) {
      auto args = server_args(process, process.write_registry(registry()), std::to_string(port));
      args.insert(args.end(), {"--host", host});
      return process.start(args, key_env());
    });
    ASSERT_TRUE(port) << port.error();
    // The listening line echoes the host exactly as given, so "[::1]" and "::1" give different
    // lines. The request always uses the bracketed URL form.
    EXPECT_EQ(router->wait_for_line(kListeningPrefix, 1s),
              std::string(kListeningPrefix) + host + ":" + std::to_string(*port));
    TestClient client;
    auto health = client.request("GET", "http://[::1]:" + std::to_string(*port) + "/healthz");
    ASSERT_TRUE(health.has_value()) << health.error().message;
    EXPECT_EQ(health->status, 200);
  }
}

// Only the console interrupt stops the router gracefully; SIGTERM keeps its default action and
// ends the process at once.
TEST(RouterCommandLine, SigtermEndsTheRouterByItsDefaultAction) {
  RouterProcess router;
  ASSERT_TRUE(router.start(server_args(router, router.write_registry(registry())), key_env()));
  ASSERT_TRUE(router.wait_for_listening(20s).has_value());
  // Sent only after the listening line, so the signal reaches a fully started router.
  ASSERT_EQ(::kill(router.pid(), SIGTERM), 0);
  auto result = router.run_to_exit(10s);
  ASSERT_TRUE(result.has_value()) << result.error();
  // killed false separates this signal from a harness kill. The recorded SIGTERM and an exit_code
  // of -1 show the process ended by the signal rather than by exiting.
  EXPECT_FALSE(result->killed);
  EXPECT_EQ(result->signal, SIGTERM);
  EXPECT_EQ(result->exit_code, -1);
}

TEST(RouterStartup, TheDiscoveryTaskRunsAtOnceAndEndsWithTheRouter) {
  // The fake is NVIDIA's upstream and the documentation host; its index links no card, so the
  // first run fails at once and the task then sleeps for its minute.
  FakeUpstream fake;
  // The models list holds one id, and the docs index reply contains no links.
  fake.add_rule({.match = {.path = "/v1/models"},
                 .action = Reply{.body = R"({"object": "list", "data": [{"id": "acme/m"}]})"}});
  fake.add_rule({.match = {.target = "/models.md"}, .action = Reply{.body = "No links here."}});
  // Discovery is enabled in the registry, and the profile reads its credential from
  // STARTUP_NV_KEY, which env sets below.
  const std::string discovery_registry = R"({"requests_per_minute": 5,
    "models": {"chat": {"connection_profile": "nv"}},
    "profiles": {"nv": {"provider": "nvidia", "api_key_env": "STARTUP_NV_KEY"}},
    "model_discovery": {"enabled": true}})";
  EnvOverrides env = key_env();
  env["STARTUP_NV_KEY"] = "nvapi-startup-credential-0001";
  std::unique_ptr<RouterProcess> router;
  // The upstream, docs and OpenAPI URLs all point at the fake, so every request discovery makes is
  // recorded there.
  auto port = start_on_free_port(router, [&](RouterProcess& process, std::uint16_t port) {
    return process.start(
        {"--config", process.write_registry(discovery_registry), "--state-dir", process.state_dir(),
         "--port", std::to_string(port), "--upstream-url", fake.url() + "/v1",
         "--discovery-docs-url", fake.url(), "--discovery-openapi-url", fake.url()},
        env);
  });
  ASSERT_TRUE(port) << port.error();

  const std::string state_file = router->state_dir() + "/model-discovery.json";
  // True once the state file exists and parses with status "error". A missing or unparsable file
  // just means not yet.
  auto run_recorded = [&] {
    if (!std::filesystem::exists(state_file)) return false;
    auto document = platform::parse_json(read_text_file(state_file));
    return document && (*document)["status"] == "error";
  };
  ASSERT_TRUE(eventually(run_recorded, 20s)) << router->stderr_text();
  // Exactly one fetch of the index shows the first run happened once and was not retried before
  // the task slept.
  std::size_t index_gets = 0;
  for (const auto& request : fake.requests()) index_gets += request.target == "/models.md";
  EXPECT_EQ(index_gets, 1u);

  // A stop that completes within 10 s, not killed and with exit 0, shows the sleeping task ends
  // with the router instead of waiting out its interval.
  const auto asked = std::chrono::steady_clock::now();
  auto stopped = router->stop(20s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped->killed);
  EXPECT_EQ(stopped->exit_code, 0) << stopped->stderr_text;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
}

// The verdict is the final head's status: a body that never ends, breaks off or never starts
// does not change it, and a check that read it would never end (the harness then kills it).
TEST(RouterCommandLine, HealthCheckMode) {
  FakeUpstream upstream;
  // Longer than any test runs: the body is still open when the check has ended.
  constexpr auto kNever = std::chrono::hours(1);
  // These headers promise 100 bytes and close the connection, while the bodies send only 10, so
  // every body using them breaks off.
  const Headers cut_headers = {{"content-length", "100"}, {"connection", "close"}};
  upstream.add_rule({.match = {.path = "/ok"}, .action = Reply{.status = 204}});
  upstream.add_rule({.match = {.path = "/down"}, .action = Reply{.status = 503}});
  upstream.add_rule(
      {.match = {.path = "/endless"},
       .action = Stream{.pieces = {{.bytes = std::string(1000, 'x')}, {.delay = kNever}}}});
  upstream.add_rule({.match = {.path = "/head-only"},
                     .action = Stream{.status = 299, .pieces = {{.delay = kNever}}}});
  upstream.add_rule(
      {.match = {.path = "/cut"}, .action = Reply{.headers = cut_headers, .body = "0123456789"}});
  upstream.add_rule({.match = {.path = "/cut-down"},
                     .action = Reply{.status = 503, .headers = cut_headers, .body = "0123456789"}});
  upstream.add_rule({.match = {.path = "/down-endless"},
                     .action = Stream{.status = 500, .pieces = {{.delay = kNever}}}});
  upstream.add_rule(
      {.match = {.path = "/moved"},
       .action =
           Reply{.status = 302, .headers = {{"location", "/endless"}}, .body = "see /endless"}});
  // Redirects whose own bodies are never read: /hop-n leads to /ok in n redirects, each with a
  // body that never ends; /moved-stalled's stops after 10 of 100 bytes on a kept-alive connection.
  for (int n = 1; n <= 11; ++n) {
    // Each hop points to the one below it. For example, /hop-3 goes to /hop-2, then /hop-1, then
    // /ok: three redirects.
    const std::string next = n == 1 ? "/ok" : "/hop-" + std::to_string(n - 1);
    upstream.add_rule({.match = {.path = "/hop-" + std::to_string(n)},
                       .action = Stream{.status = 302,
                                        .headers = {{"location", next}},
                                        .pieces = {{.bytes = "see " + next}, {.delay = kNever}}}});
  }
  upstream.add_rule({.match = {.path = "/moved-stalled"},
                     .action = Reply{.status = 302,
                                     .headers = {{"location", "/ok"}, {"content-length", "100"}},
                                     .body = "0123456789"}});
  // /hop-10 passes and /hop-11 fails, so at most ten redirects are followed. A refused connection
  // gives "Health check failed", not "Router unhealthy". A 299 status and a redirect to an endless
  // body both count as healthy.
  struct Case {
    std::string url;
    int exit_code;
    std::string stderr_text;
  } cases[] = {
      {upstream.url() + "/ok", 0, ""},
      {upstream.url() + "/down", 1, "pellorin: Router unhealthy\n"},
      {FakeUpstream::refused_url() + "/healthz", 1, "pellorin: Health check failed\n"},
      {upstream.url() + "/endless", 0, ""},
      {upstream.url() + "/head-only", 0, ""},
      {upstream.url() + "/cut", 0, ""},
      {upstream.url() + "/cut-down", 1, "pellorin: Router unhealthy\n"},
      {upstream.url() + "/down-endless", 1, "pellorin: Router unhealthy\n"},
      {upstream.url() + "/moved", 0, ""},
      {upstream.url() + "/hop-1", 0, ""},
      {upstream.url() + "/hop-10", 0, ""},
      {upstream.url() + "/hop-11", 1, "pellorin: Health check failed\n"},
      {upstream.url() + "/moved-stalled", 0, ""},
  };
  for (const auto& c : cases) {
    RouterProcess check;
    // No key and no config are needed.
    ASSERT_TRUE(check.start({"--health-check", c.url}, {{"PELLORIN_API_KEY", std::nullopt}}));
    auto result = check.run_to_exit(10s);
    ASSERT_TRUE(result.has_value());
    // Not killed within 10 s shows that the check ended on its own instead of waiting on an
    // unfinished body.
    EXPECT_FALSE(result->killed) << c.url;
    EXPECT_EQ(result->exit_code, c.exit_code) << c.url;
    EXPECT_EQ(result->stderr_text, c.stderr_text);
    EXPECT_EQ(result->stdout_text, "");
  }
}

TEST(RouterCommandLine, ContractModesMustStandAlone) {
  // A misused contract mode writes one JSON line on stdout naming its contract and the rule, plus
  // a short stderr line.
  const std::string claude_misuse =
      R"({"contract":"claude_messages_adapter","error":"--check-claude-contract is standalone; do not combine it with server, credential, or network options","ok":false,"schema_version":1})"
      "\n";
  const std::string client_misuse =
      R"({"contract":"supported_client_adapters","error":"--check-client-contracts is standalone; do not combine it with server, credential, or network options","ok":false,"schema_version":1})"
      "\n";
  struct Case {
    std::vector<std::string> args;
    std::string stdout_text;
    std::string stderr_text;
  } cases[] = {
      {{"--check-claude-contract", "--port", "1"},
       claude_misuse,
       "pellorin: Invalid Claude contract-check arguments\n"},
      {{"--check-claude-contract", "--check-claude-contract"},
       claude_misuse,
       "pellorin: Invalid Claude contract-check arguments\n"},
      // The client flag is looked for first.
      {{"--check-claude-contract", "--check-client-contracts"},
       client_misuse,
       "pellorin: Invalid client contract-check arguments\n"},
      {{"--check-client-contracts", "--port", "18082"},
       client_misuse,
       "pellorin: Invalid client contract-check arguments\n"},
      // The credential flag is looked for before both.
      {{"--check-client-contracts", "--credential-store"},
       "",
       "pellorin: Invalid standalone credential-store arguments\n"},
  };
  // Every case exits 1; the stdout and stderr texts show which mode's check claimed the arguments
  // first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    RouterProcess check;
    ASSERT_TRUE(check.start(c.args));
    auto result = check.run_to_exit(20s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, 1);
    EXPECT_EQ(result->stdout_text, c.stdout_text);
    EXPECT_EQ(result->stderr_text, c.stderr_text);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
