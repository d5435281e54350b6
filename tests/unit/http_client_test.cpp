// The upstream HTTP client against a scripted server on loopback.
#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/tls_nginx.hpp"
#include "support/upstream_requests.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::upstream_request;

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};
const auto* const kCurl = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

HttpClientPtr make_client(HttpClientSettings settings = {}) {
  auto client = HttpClient::create(std::move(settings));
  EXPECT_TRUE(client.has_value());
  return client.value_or(nullptr);
}

// Pulls the whole body, one step per chunk.
std::vector<std::string> read_chunks(UpstreamBody& body) {
  std::vector<std::string> chunks;
  while (true) {
    auto step = body.next(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(step.has_value());
    if (!step || step->kind == StreamStep::Kind::kEnd) return chunks;
    if (step->kind == StreamStep::Kind::kChunk) chunks.push_back(step->bytes);
  }
}

std::string read_whole(UpstreamBody& body) {
  std::string whole;
  for (const std::string& chunk : read_chunks(body)) whole += chunk;
  return whole;
}

// Bytes that differ from one body to the next and along each body, so a piece lost, repeated or
// handed to the wrong transfer shows.
std::string distinct_bytes(std::uint64_t seed, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& byte : bytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

// Starts `count` requests at once, each from its own thread, and gives each body as read.
template <typename MakeRequest>
std::vector<std::optional<std::string>> send_side_by_side(HttpClient& client, int count,
                                                          MakeRequest make_request) {
  std::vector<std::optional<std::string>> bodies(static_cast<std::size_t>(count));
  std::barrier start(count);
  std::vector<std::thread> agents;
  for (int i = 0; i < count; ++i) {
    agents.emplace_back([&, i] {
      start.arrive_and_wait();
      auto response = client.send(make_request(i), CancelToken());
      if (response) bodies[static_cast<std::size_t>(i)] = read_whole(*response->body);
    });
  }
  for (auto& agent : agents) agent.join();
  return bodies;
}

TEST(HttpClientTest, SendsHeadersAndBodyAndReusesTheConnection) {
  FakeUpstream upstream;
  upstream.add_rule({{.path = "/v1/chat"}, testing::Reply{201, {{"X-Up", "yes"}}, "done"}});
  auto client = make_client();
  for (int round = 0; round < 2; ++round) {
    UpstreamRequest request =
        upstream_request("POST", upstream.url() + "/v1/chat", "{\"a\":1}",
                         {{"x-org", "lab"}, {"content-type", "application/json"}});
    request.secret_headers.push_back({"authorization", SecretString("Bearer sk-round")});
    auto response = client->send(std::move(request), CancelToken());
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 201u);
    EXPECT_EQ(response->headers.get("x-up"), "yes");
    auto chunks = read_chunks(*response->body);
    std::string joined;
    for (auto& c : chunks) joined += c;
    EXPECT_EQ(joined, "done");
    EXPECT_EQ(response->body->http_version(), 1);
  }
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_EQ(seen[0].headers.get("user-agent"), "Tarnwick/0.9.18");
  EXPECT_EQ(seen[0].headers.get("x-org"), "lab");
  EXPECT_EQ(seen[0].headers.get_all("authorization"),
            std::vector<std::string_view>{"Bearer sk-round"});
  EXPECT_FALSE(seen[0].headers.contains("expect"));
  EXPECT_EQ(seen[0].connection_id, seen[1].connection_id) << "the pooled connection is reused";
}

// libcurl copies every header line into a list node of its own, the key's line included. The
// copies are wiped in place, so freeing the list leaves no credential behind in freed memory.
TEST(HttpClientTest, HeaderLinesHoldEveryHeaderAndAreWipedInPlace) {
  UpstreamRequest request =
      upstream_request("POST", "http://127.0.0.1:9/v1/chat", "{}",
                       {{"content-type", "application/json"}, {"x-empty", ""}});
  request.secret_headers.push_back({"authorization", SecretString("Bearer sk-live-123")});
  request.secret_headers.push_back({"x-team-token", SecretString("team-secret")});
  HeaderLines lines(request);
  ASSERT_TRUE(lines.complete());
  std::vector<std::string> texts;
  std::vector<std::string_view> held;  // libcurl's own copies
  for (const curl_slist* node = lines.list(); node != nullptr; node = node->next) {
    texts.emplace_back(node->data);
    held.emplace_back(node->data);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"content-type: application/json", "x-empty;",
                                             "authorization: Bearer sk-live-123",
                                             "x-team-token: team-secret", "Expect:"}));
  lines.wipe();
  for (const std::string_view line : held) {
    EXPECT_EQ(line, std::string(line.size(), '\0'));
  }
}

// Agents run requests side by side: as long as no more than the idle limit are under way at once,
// every request after the first wave finds a kept-alive connection instead of opening (on a real
// provider, handshaking) a new one.
TEST(HttpClientTest, ConcurrentRequestsKeepTheirConnections) {
  constexpr int kParallel = 16;  // the default idle limit
  constexpr int kWaves = 3;
  FakeUpstream upstream;
  // Long enough for every request of a wave to be under way at once.
  upstream.add_rule({{}, testing::Reply{200, {}, "ok", 50ms}});
  auto client = make_client();
  std::barrier wave_start(kParallel);
  std::atomic<int> failures{0};
  std::vector<std::thread> agents;
  for (int i = 0; i < kParallel; ++i) {
    agents.emplace_back([&] {
      for (int wave = 0; wave < kWaves; ++wave) {
        wave_start.arrive_and_wait();
        auto response = client->send(upstream_request("POST", upstream.url() + "/v1/chat", "{}"),
                                     CancelToken());
        if (!response || read_chunks(*response->body) != std::vector<std::string>{"ok"}) ++failures;
      }
    });
  }
  for (auto& agent : agents) agent.join();
  EXPECT_EQ(failures, 0);
  std::set<std::uint64_t> connections;
  for (const auto& request : upstream.requests()) connections.insert(request.connection_id);
  EXPECT_EQ(upstream.requests().size(), std::size_t{kParallel * kWaves});
  EXPECT_LE(connections.size(), std::size_t{kParallel});
}

// Past a burst of transfers that each needed a connection of its own, the client keeps no more of
// them open than its idle allowance.
TEST(HttpClientTest, ABurstLeavesNoMoreIdleConnectionsThanTheAllowance) {
  constexpr int kTransfers = 64;
  constexpr std::size_t kAllowance = 16;  // the default max_idle_connections
  FakeUpstream upstream;
  // Long enough for every transfer to be under way at once.
  upstream.add_rule({{}, testing::Reply{200, {}, "ok", 100ms}});
  auto client = make_client();
  const auto bodies = send_side_by_side(*client, kTransfers, [&](int) {
    return upstream_request("POST", upstream.url() + "/v1/chat", "{}");
  });
  EXPECT_EQ(std::ranges::count(bodies, std::optional<std::string>("ok")), kTransfers);
  std::set<std::uint64_t> connections;
  for (const auto& request : upstream.requests()) connections.insert(request.connection_id);
  ASSERT_GT(connections.size(), kAllowance) << "the transfers ran side by side";
  const auto open = [&] {
    return static_cast<std::size_t>(std::ranges::count_if(
        connections, [&](std::uint64_t id) { return !upstream.closed_by_peer(id); }));
  };
  EXPECT_TRUE(testing::eventually([&] { return open() <= kAllowance; }, 2s))
      << open() << " connections still open";

  // The connections let go are never picked for the next requests: more of them than are kept
  // alive all succeed.
  const auto after = send_side_by_side(*client, kAllowance + 1, [&](int) {
    return upstream_request("POST", upstream.url() + "/v1/chat", "{}");
  });
  EXPECT_EQ(std::ranges::count(after, std::optional<std::string>("ok")), kAllowance + 1);
}

// Over TLS, an upstream that offers HTTP/2 carries transfers that start together as streams of
// one connection, and each body arrives whole, byte for byte.
TEST(HttpClientTest, TransfersShareOneHttp2Connection) {
  constexpr int kTransfers = 64;
  std::map<std::string, std::string> files;
  for (int i = 0; i < kTransfers; ++i) {
    // Larger than the hand-off, so streams pause and resume while their readers catch up.
    files["body-" + std::to_string(i)] = distinct_bytes(i, 80 * 1024 + 997 * i);
  }
  testing::TlsNginx nginx(files);
  HttpClientSettings settings;
  settings.proxy_mode = ProxyMode::kDirect;
  settings.extra_ca_file = nginx.ca_file();
  auto client = make_client(std::move(settings));
  // A transfer that is never resumed fails the test at this deadline instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const auto bodies = send_side_by_side(*client, kTransfers, [&](int i) {
    UpstreamRequest request = upstream_request("GET", nginx.url() + "/body-" + std::to_string(i));
    request.deadline = deadline;
    return request;
  });
  for (int i = 0; i < kTransfers; ++i) {
    const std::string& expected = files["body-" + std::to_string(i)];
    const auto& got = bodies[static_cast<std::size_t>(i)];
    ASSERT_TRUE(got.has_value()) << "transfer " << i << " failed";
    EXPECT_TRUE(*got == expected) << "transfer " << i << ": " << got->size() << " of "
                                  << expected.size() << " bytes, or other bytes";
  }
  const auto logged = nginx.access_log();
  ASSERT_EQ(logged.size(), std::size_t{kTransfers});
  std::set<std::string> connections;
  for (const auto& request : logged) {
    connections.insert(request.connection);
    EXPECT_EQ(request.protocol, "HTTP/2.0") << request.uri;
  }
  EXPECT_EQ(connections.size(), 1u);
}

// The descriptors the process holds open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A client whose I/O thread cannot start (the process may hold no more threads) is refused as a
// client that cannot be had, with nothing of it left open; the next one starts and serves.
TEST(HttpClientTest, AClientWhoseThreadCannotStartIsRefusedAndHoldsNothing) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Reply{200, {}, "ok"}});
  const std::size_t before = open_descriptors();
  int starts = 0;
  const ThreadStart no_threads =
      [&starts](std::function<void()>) -> std::expected<Thread, std::error_code> {
    ++starts;
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  std::expected<HttpClientPtr, HttpClientError> refused = std::unexpected(HttpClientError{});
  EXPECT_NO_THROW(refused = HttpClient::create({}, no_threads));
  EXPECT_EQ(starts, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), HttpClientError::kCannotCreate);
  EXPECT_EQ(open_descriptors(), before) << "the refused client left descriptors open";

  auto client = make_client();
  ASSERT_NE(client, nullptr);
  auto response = client->send(upstream_request("GET", upstream.url() + "/"), CancelToken());
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(read_whole(*response->body), "ok");
}

// The threads of this process named `name`.
std::set<std::string> threads_named(std::string_view name) {
  std::set<std::string> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found.insert(task.path().filename());
  }
  return found;
}

// The stack below the stack pointer of thread `tid`, down to the guard page under its stack:
// nothing when the thread is not asleep in a system call (only then does the kernel show where
// its stack pointer is).
std::optional<std::uintptr_t> stack_room_below(const std::string& tid) {
  std::ifstream syscall("/proc/self/task/" + tid + "/syscall");
  std::vector<std::string> fields;
  for (std::string field; syscall >> field;) fields.push_back(field);
  if (fields.size() < 3 || fields.front() == "running") return std::nullopt;
  const std::uintptr_t sp = std::stoull(fields[fields.size() - 2], nullptr, 16);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &low, &high) == 2 && low <= sp &&
        sp < high) {
      return sp - low;
    }
  }
  return std::nullopt;
}

// The client's I/O thread has the small helper stack, not the process default: clients are
// made on a request's path, maybe when the process has little address space left.
TEST(HttpClientTest, TheIoThreadHasTheHelperStack) {
  const std::set<std::string> before = threads_named("pellorin-http");
  auto client = make_client();
  ASSERT_NE(client, nullptr);
  std::string io_thread;
  ASSERT_TRUE(testing::eventually([&] {
    for (const std::string& tid : threads_named("pellorin-http")) {
      if (!before.contains(tid)) io_thread = tid;
    }
    return !io_thread.empty();
  }));
  std::optional<std::uintptr_t> room;
  ASSERT_TRUE(
      testing::eventually([&] { return (room = stack_room_below(io_thread)).has_value(); }));
  EXPECT_GT(*room, 0u);
  // Less than four times it: glibc may hand over the cached stack of a thread that has ended.
  EXPECT_LT(*room, 4 * kHelperThreadStackBytes);
}

// Memory that runs out in the client's own I/O work fails the transfer it was for with a clear
// error, and nothing else: a transfer under way beside it arrives whole, and the client serves the
// next request. An exception left to unwind from there would end the I/O thread (and the process
// with it), or leave the multi handle taken by a driver that never lets go of it.
TEST(HttpClientTest, MemoryThatRunsOutInTheIoWorkFailsOnlyTheTransferItWasFor) {
  const struct {
    ClientFaultSite site;
    bool fails;     // the transfer the fault was met for fails
    bool has_head;  // ... once its head was in
  } cases[] = {
      {ClientFaultSite::kAdd, true, false},      {ClientFaultSite::kSocketOpen, true, false},
      {ClientFaultSite::kHeadLine, true, false}, {ClientFaultSite::kBodyPiece, true, true},
      {ClientFaultSite::kRound, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("site " + std::to_string(static_cast<int>(c.site)));
    FakeUpstream upstream;
    upstream.add_rule(
        {{.path = "/beside"},
         testing::Stream{200, {}, {{0ms, "one "}, {300ms, "two "}, {300ms, "three"}}}});
    upstream.add_rule({{.path = "/doomed"}, testing::Stream{200, {}, {{0ms, "doomed"}}}});
    upstream.add_rule({{.path = "/next"}, testing::Reply{200, {}, "next"}});
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto met = std::make_shared<std::atomic<int>>(0);
    HttpClientSettings settings;
    settings.read_timeout = 5s;  // a client left taken fails the test instead of hanging it
    settings.fault_probe = [site = c.site, armed, met](ClientFaultSite at, std::string_view url) {
      if (at != site || !armed->load()) return;
      if (at != ClientFaultSite::kRound && !url.ends_with("/doomed")) return;
      if (met->fetch_add(1) == 0) throw std::bad_alloc();
    };
    auto client = make_client(std::move(settings));

    auto beside = client->send(upstream_request("GET", upstream.url() + "/beside"), CancelToken());
    ASSERT_TRUE(beside.has_value()) << beside.error().message;
    auto first = beside->body->next(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->bytes, "one ");
    armed->store(true);

    std::optional<TransportError> failure;
    std::string doomed_bytes;
    auto doomed = client->send(upstream_request("GET", upstream.url() + "/doomed"), CancelToken());
    if (!doomed) failure = doomed.error();
    while (doomed && !failure) {
      auto step = doomed->body->next(std::chrono::steady_clock::now() + 5s);
      if (!step) {
        failure = step.error();
      } else if (step->kind == StreamStep::Kind::kEnd) {
        break;
      } else {
        doomed_bytes += step->bytes;
      }
    }
    EXPECT_GE(met->load(), 1) << "the fault was never met";
    if (c.fails) {
      ASSERT_TRUE(failure.has_value()) << "the transfer went through: " << doomed_bytes;
      EXPECT_EQ(failure->message, "out of memory");
      EXPECT_FALSE(failure->cancelled);
      EXPECT_EQ(doomed.has_value(), c.has_head);
    } else {
      EXPECT_FALSE(failure.has_value()) << failure->message;
      EXPECT_EQ(doomed_bytes, "doomed");
    }

    EXPECT_EQ(read_whole(*beside->body), "two three");
    auto next = client->send(upstream_request("GET", upstream.url() + "/next"), CancelToken());
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(read_whole(*next->body), "next");
  }
}

TEST(HttpClientTest, RedirectIsReturnedNotFollowed) {
  FakeUpstream upstream;
  upstream.add_rule({{.path = "/old"}, testing::Reply{302, {{"Location", "/new"}}, ""}});
  auto response =
      make_client()->send(upstream_request("GET", upstream.url() + "/old"), CancelToken());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 302u);
  EXPECT_EQ(response->headers.get("location"), "/new");
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST(HttpClientTest, StreamedBodyArrivesPieceByPiece) {
  FakeUpstream upstream;
  upstream.add_rule({{},
                     testing::Stream{200,
                                     {{"Content-Type", "text/event-stream"}},
                                     {{0ms, "data: 1\n\n"}, {150ms, "data: 2\n\n"}}}});
  auto response =
      make_client()->send(upstream_request("GET", upstream.url() + "/s"), CancelToken());
  ASSERT_TRUE(response.has_value());
  auto first = response->body->next(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->kind, StreamStep::Kind::kChunk);
  EXPECT_EQ(first->bytes, "data: 1\n\n");
  // The second piece is still 150 ms away: a short deadline sees nothing yet.
  auto early = response->body->next(std::chrono::steady_clock::now() + 10ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->kind, StreamStep::Kind::kPending);
  EXPECT_EQ(read_chunks(*response->body), std::vector<std::string>{"data: 2\n\n"});
}

// A reader that only polls, its deadline always passed, is the only one who can move its transfer
// on: each poll must look at the connection once.
TEST(HttpClientTest, AReaderThatOnlyPollsStillGetsTheBody) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Stream{200, {}, {{50ms, "late"}}, /*close_mid_body=*/true}});
  auto response =
      make_client()->send(upstream_request("GET", upstream.url() + "/s"), CancelToken());
  ASSERT_TRUE(response.has_value());
  std::string bytes;
  std::optional<TransportError> error;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!error && std::chrono::steady_clock::now() < give_up) {
    auto step = response->body->next(std::chrono::steady_clock::time_point{});
    if (!step) {
      error = step.error();
    } else if (step->kind == StreamStep::Kind::kChunk) {
      bytes += step->bytes;
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  EXPECT_EQ(bytes, "late");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, TransportErrorKind::kBody);
}

TEST(HttpClientTest, TrailersAfterTheBodyAreKept) {
  FakeUpstream upstream;
  testing::Stream stream{200, {{"Content-Type", "application/grpc"}}, {{0ms, "frame"}}};
  stream.trailers = {{"Grpc-Status", "0"}, {"Grpc-Message", "ok"}};
  upstream.add_rule({{}, stream});
  auto response =
      make_client()->send(upstream_request("POST", upstream.url() + "/g", "x"), CancelToken());
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(read_chunks(*response->body), std::vector<std::string>{"frame"});
  EXPECT_EQ(response->body->trailers().get("grpc-status"), "0");
  EXPECT_EQ(response->body->trailers().get("grpc-message"), "ok");
  EXPECT_FALSE(response->headers.contains("grpc-status"));
}

// A kept-alive connection that dies after the request went out, before any reply byte: the
// provider may have the request, so it is not sent again on a fresh connection. An empty body is
// no exception: the head alone is the whole request.
TEST(HttpClientTest, ARequestLostOnAReusedConnectionIsNotResent) {
  for (const std::string body : {"{\"n\":1}", ""}) {
    SCOPED_TRACE("body \"" + body + "\"");
    FakeUpstream upstream;
    upstream.add_rule({{}, testing::Reply{200, {}, "warm"}, /*once=*/true});
    upstream.add_rule({{}, testing::Hangup{}});
    auto client = make_client();
    const auto request = [&] {
      return upstream_request("POST", upstream.url() + "/v1/chat", body);
    };
    auto warm = client->send(request(), CancelToken());
    ASSERT_TRUE(warm.has_value()) << warm.error().message;
    read_chunks(*warm->body);
    warm->body.reset();

    auto lost = client->send(request(), CancelToken());
    ASSERT_FALSE(lost.has_value()) << "status " << lost->status;
    ASSERT_TRUE(upstream.wait_for_requests(2, 2s));
    std::this_thread::sleep_for(100ms);  // room for a resend to show up if one were made
    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].connection_id, seen[1].connection_id);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, body);
  }
}

TEST(HttpClientTest, CancellingMidBodyClosesTheUpstreamConnection) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Stream{200, {}, {{0ms, "first"}, {10s, "never"}}}});
  CancelToken cancel;
  auto response = make_client()->send(upstream_request("GET", upstream.url() + "/s"), cancel);
  ASSERT_TRUE(response.has_value());
  auto first = response->body->next(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes, "first");

  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  const auto before = std::chrono::steady_clock::now();
  auto step = response->body->next(before + 5s);
  canceller.join();
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(step.error().cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the wait ends when the token fires";
  response->body.reset();
  ASSERT_TRUE(upstream.wait_for_requests(1, 1s));
  EXPECT_TRUE(upstream.wait_for_close(upstream.requests()[0].connection_id, 2s));
}

// A cancelled transfer leaves its libcurl handles woken; the client's next request must not
// trip over that.
TEST(HttpClientTest, TheClientServesTheNextRequestAfterACancelledOne) {
  FakeUpstream upstream;
  upstream.add_rule({{.path = "/s"}, testing::Stream{200, {}, {{0ms, "first"}, {10s, "never"}}}});
  upstream.add_rule({{.path = "/ok"}, testing::Reply{200, {}, "fine"}});
  auto client = make_client();
  for (int round = 0; round < 2; ++round) {
    CancelToken cancel;
    auto streamed = client->send(upstream_request("GET", upstream.url() + "/s"), cancel);
    ASSERT_TRUE(streamed.has_value());
    ASSERT_TRUE(streamed->body->next(std::chrono::steady_clock::now() + 5s).has_value());
    cancel.cancel();
    auto step = streamed->body->next(std::chrono::steady_clock::now() + 5s);
    ASSERT_FALSE(step.has_value());
    EXPECT_TRUE(step.error().cancelled);
    streamed->body.reset();

    auto next = client->send(upstream_request("GET", upstream.url() + "/ok"), CancelToken());
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(next->status, 200u);
    EXPECT_EQ(read_chunks(*next->body), std::vector<std::string>{"fine"});
  }
}

// The token firing takes the transfer out at once, whether or not its reader is waiting on it: its
// connection closes while the body is still held, and the next request is served.
TEST(HttpClientTest, CancellingClosesTheConnectionBeforeTheBodyIsDropped) {
  FakeUpstream upstream;
  upstream.add_rule({{.path = "/s"}, testing::Stream{200, {}, {{0ms, "first"}, {10s, "never"}}}});
  upstream.add_rule({{.path = "/ok"}, testing::Reply{200, {}, "fine"}});
  auto client = make_client();
  CancelToken cancel;
  auto streamed = client->send(upstream_request("GET", upstream.url() + "/s"), cancel);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
  ASSERT_TRUE(streamed->body->next(std::chrono::steady_clock::now() + 5s).has_value());
  cancel.cancel();
  ASSERT_TRUE(upstream.wait_for_requests(1, 1s));
  EXPECT_TRUE(upstream.wait_for_close(upstream.requests()[0].connection_id, 2s));

  auto next = client->send(upstream_request("GET", upstream.url() + "/ok"), CancelToken());
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(read_chunks(*next->body), std::vector<std::string>{"fine"});
  auto step = streamed->body->next(std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(step.error().cancelled);
}

// A reader that stops reading holds back its own transfer and no other: another transfer on the
// same client runs to its end meanwhile, its reader driving the client all along, and the
// stalled transfer holds only a little of its body ahead of its reader; the stalled body then
// arrives whole.
TEST(HttpClientTest, AStalledReaderStallsOnlyItsOwnTransfer) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr int kPieces = 512;  // 32 MiB: far more than the socket buffers hold
  FakeUpstream upstream;
  std::string expected;
  std::vector<testing::Piece> pieces;
  for (int i = 0; i < kPieces; ++i) {
    pieces.push_back({0ms, distinct_bytes(i, kPiece)});
    expected += pieces.back().bytes;
  }
  upstream.add_rule({{.path = "/large"}, testing::Stream{200, {}, std::move(pieces)}});
  // One byte at a time, for as long as the test reads it.
  std::vector<testing::Piece> trickle(200, testing::Piece{25ms, "."});
  upstream.add_rule({{.path = "/trickle"}, testing::Stream{200, {}, std::move(trickle)}});
  HttpClientSettings settings;
  settings.read_timeout = 5s;  // a client whose I/O stalled fails the test instead of hanging it
  auto client = make_client(std::move(settings));

  auto large = client->send(upstream_request("GET", upstream.url() + "/large"), CancelToken());
  ASSERT_TRUE(large.has_value()) << large.error().message;
  auto first = large->body->next(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  std::string received = first->bytes;

  auto other = client->send(upstream_request("GET", upstream.url() + "/trickle"), CancelToken());
  ASSERT_TRUE(other.has_value()) << other.error().message;
  // The other transfer is read, its reader driving the client all along, until the large body
  // has not moved for a few of its pieces in a row: then only the stalled transfer's pause holds
  // its upstream back. What the upstream sent of the large body that its reader has not taken is
  // the hand-off and the socket buffers between them, a few MiB at most, not the 32 MiB it would
  // send unchecked.
  std::uint64_t trickled = 0;
  const auto held = [&] { return upstream.streamed_bytes() - trickled - received.size(); };
  std::uint64_t last = held();
  for (int still = 0; still < 8 && last < expected.size() / 2;) {
    auto step = other->body->next(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(step.has_value()) << step.error().message;
    if (step->kind == StreamStep::Kind::kEnd) break;
    trickled += step->bytes.size();
    const std::uint64_t now = held();
    still = now > last + 16 ? 0 : still + 1;
    last = now;
  }
  EXPECT_LT(last, expected.size() / 2) << "the upstream ran ahead of a reader that stopped";
  other->body.reset();

  received += read_whole(*large->body);
  EXPECT_TRUE(received == expected)
      << "received " << received.size() << " of " << expected.size() << " bytes, or other bytes";
}

// A body holds the client's I/O state, not the client: it is read to its end after the client is
// dropped, and when the last body goes too the I/O thread stops and closes the connections.
TEST(HttpClientTest, ABodyOutlivesItsClient) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Stream{200, {}, {{0ms, "first"}, {100ms, "second"}}}});
  auto client = make_client();
  auto response = client->send(upstream_request("GET", upstream.url() + "/s"), CancelToken());
  ASSERT_TRUE(response.has_value()) << response.error().message;
  ASSERT_TRUE(response->body->next(std::chrono::steady_clock::now() + 5s).has_value());

  client.reset();
  EXPECT_EQ(read_chunks(*response->body), std::vector<std::string>{"second"});
  ASSERT_TRUE(upstream.wait_for_requests(1, 1s));
  const std::uint64_t connection = upstream.requests()[0].connection_id;
  EXPECT_FALSE(upstream.closed_by_peer(connection)) << "a finished transfer keeps its connection";
  response->body.reset();
  EXPECT_TRUE(upstream.wait_for_close(connection, 2s));
}

TEST(HttpClientTest, TransportFailuresAreClassified) {
  auto refused = make_client()->send(upstream_request("GET", FakeUpstream::refused_url() + "/x"),
                                     CancelToken());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(transport_error_kind_name(refused.error().kind), "connect");

  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Stall{}});
  HttpClientSettings settings;
  settings.read_timeout = 200ms;
  const auto before = std::chrono::steady_clock::now();
  auto stalled = make_client(std::move(settings))
                     ->send(upstream_request("GET", upstream.url() + "/x"), CancelToken());
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(transport_error_kind_name(stalled.error().kind), "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(HttpClientTest, BodyStallPastTheReadTimeoutIsATimeout) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Stream{200, {}, {{0ms, "a"}, {10s, "b"}}}});
  HttpClientSettings settings;
  settings.read_timeout = 200ms;
  auto response = make_client(std::move(settings))
                      ->send(upstream_request("GET", upstream.url() + "/x"), CancelToken());
  ASSERT_TRUE(response.has_value());
  auto first = response->body->next(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(first.has_value());
  auto stalled = response->body->next(std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(transport_error_kind_name(stalled.error().kind), "timeout");
}

// The request's deadline bounds the whole exchange: the wait for a head that never comes and the
// body of a reply that trickles on both end there, as a time-out rather than a cancellation, and
// the upstream sees its connection closed while the caller still holds the body.
TEST(HttpClientTest, TheRequestDeadlineEndsTheExchangeAsATimeOut) {
  using Steady = std::chrono::steady_clock;
  FakeUpstream upstream;
  upstream.add_rule({{.path = "/stall"}, testing::Stall{}});
  upstream.add_rule({{.path = "/trickle"},
                     testing::Stream{.pieces = std::vector<testing::Piece>(40, {50ms, "x"})}});
  auto client = make_client();

  UpstreamRequest stalled = upstream_request("GET", upstream.url() + "/stall");
  auto before = Steady::now();
  stalled.deadline = before + 300ms;
  auto head = client->send(std::move(stalled), CancelToken());
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(transport_error_kind_name(head.error().kind), "timeout");
  EXPECT_FALSE(head.error().cancelled);
  EXPECT_GE(Steady::now() - before, 300ms);
  EXPECT_LT(Steady::now() - before, 3s);

  UpstreamRequest trickled = upstream_request("GET", upstream.url() + "/trickle");
  before = Steady::now();
  trickled.deadline = before + 300ms;
  auto response = client->send(std::move(trickled), CancelToken());
  ASSERT_TRUE(response.has_value()) << response.error().message;
  std::optional<TransportError> error;
  while (!error) {
    auto step = response->body->next(Steady::now() + 5s);
    if (!step) error = step.error();
    if (step && step->kind == StreamStep::Kind::kEnd) break;
  }
  ASSERT_TRUE(error.has_value()) << "the trickle runs for two seconds";
  EXPECT_EQ(transport_error_kind_name(error->kind), "timeout");
  EXPECT_FALSE(error->cancelled);
  EXPECT_LT(Steady::now() - before, 3s);

  ASSERT_TRUE(upstream.wait_for_requests(2, 1s));
  for (const auto& request : upstream.requests()) {
    EXPECT_TRUE(upstream.wait_for_close(request.connection_id, 2s)) << request.target;
  }
}

TEST(HttpClientTest, ClosedMidBodyIsABodyError) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Stream{200, {}, {{0ms, "partial"}}, true}});
  auto response =
      make_client()->send(upstream_request("GET", upstream.url() + "/x"), CancelToken());
  ASSERT_TRUE(response.has_value());
  std::optional<TransportError> error;
  for (int i = 0; i < 10 && !error; ++i) {
    auto step = response->body->next(std::chrono::steady_clock::now() + 5s);
    if (!step)
      error = step.error();
    else if (step->kind == StreamStep::Kind::kEnd)
      break;
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(transport_error_kind_name(error->kind), "body");
}

TEST(HttpClientTest, ExplicitProxyCarriesEveryRequest) {
  FakeUpstream proxy;
  proxy.add_rule({{}, testing::Reply{200, {}, "via proxy"}});
  HttpClientSettings settings;
  settings.proxy_mode = ProxyMode::kExplicit;
  settings.proxy_url = SecretString(proxy.url());
  auto response =
      make_client(std::move(settings))
          ->send(upstream_request("GET", "http://upstream.invalid/v1/models"), CancelToken());
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(read_chunks(*response->body), std::vector<std::string>{"via proxy"});
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://upstream.invalid/v1/models");
}

TEST(HttpClientTest, DirectModeIgnoresProxyVariables) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Reply{200, {}, "direct"}});
  setenv("HTTP_PROXY", FakeUpstream::refused_url().c_str(), 1);
  setenv("http_proxy", FakeUpstream::refused_url().c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  HttpClientSettings direct;
  direct.proxy_mode = ProxyMode::kDirect;
  auto ok = make_client(std::move(direct))
                ->send(upstream_request("GET", upstream.url() + "/"), CancelToken());
  auto via_env = make_client()->send(upstream_request("GET", upstream.url() + "/"), CancelToken());
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200u);
  ASSERT_FALSE(via_env.has_value()) << "system mode goes to the (refusing) proxy";
  EXPECT_EQ(transport_error_kind_name(via_env.error().kind), "connect");
}

TEST(HttpClientTest, RefusesAnUnparsableProxy) {
  HttpClientSettings settings;
  settings.proxy_mode = ProxyMode::kExplicit;
  settings.proxy_url = SecretString("http://bad host:1");
  auto client = HttpClient::create(std::move(settings));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), HttpClientError::kInvalidProxy);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
