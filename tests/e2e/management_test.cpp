// The management API against the built router: the status report by profile, the notices and
// their mark-read, the Codex catalog, and model discovery's settings and on-demand runs, as local
// tools call them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codex_catalog.hpp"
#include "config/registry.hpp"
#include "discovery/official_docs.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "support/codex_registry.hpp"
#include "support/discovery_runs.hpp"
#include "support/docs_site.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/router_process.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;

// The same key is exported as PELLORIN_API_KEY in start() and sent as the bearer token by send()
// and send_through(), so the two must stay identical.
const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";

// "default" backs model m and is the profile the status report uses when no query names one. "or"
// exists only to be named by the profile query. Both api_key_env variables are exported in
// start().
constexpr std::string_view kStatusRegistry =
    R"({"requests_per_minute":30,"profiles":{"default":{"provider":"nvidia","api_key_env":"NV_KEY"},)"
    R"("or":{"provider":"openrouter","api_key_env":"STATUS_OR_KEY"}},)"
    R"("models":{"m":{"connection_profile":"default"}}})";

// Two stored notices keyed by id. Only "older" has an explicit read flag, and "newer" has the
// later updated_at_unix, which the list shows first.
constexpr std::string_view kNotices =
    R"({"older":{"id":"older","kind":"provider_rate_limited","read":false,"updated_at_unix":100.5},)"
    R"("newer":{"id":"newer","kind":"provider_rate_limited","updated_at_unix":200.25}})";

// The error text the router gives when its message store cannot be used. The list reports it, and
// a mark-read refusal uses it as its message.
constexpr std::string_view kInvalidStore = "Message store is invalid; routing remains available";

constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":)"
    R"([{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"hello"}}]})";

// Exported as NV_KEY. The discovery test checks that this value never appears in any header sent
// to the documentation host.
constexpr std::string_view kNvKey = "nvapi-e2e-management";

constexpr std::string_view kDiscoveryRoute = "/api/models/discovery";

// Seconds since the epoch from the platform clock, used as a lower bound for the attempt times the
// discovery view reports.
std::uint64_t unix_now() { return platform::system_clock().unix_seconds(); }

// NVIDIA's model list naming one model.
Rule model_list_rule(std::string_view id) {
  // The rule matches on path only, so any method at /v1/models gets this list.
  return {{.path = "/v1/models"},
          Reply{.body = R"({"object":"list","data":[{"id":")" + std::string(id) + R"("}]})"}};
}

// Tests call start or start_discovery themselves, because each test needs its own registry, state
// files or arguments; port_ stays 0 until then.
class ManagementRouter : public ::testing::Test {
 protected:
  void start(std::string_view registry = kStatusRegistry,
             const std::map<std::string, std::string>& state_files = {},
             const std::vector<std::string>& extra_args = {}) {
    EnvOverrides env = {{"PELLORIN_API_KEY", kRouterKey},
                        {"PELLORIN_API_KEY_FILE", std::nullopt},
                        {"NV_KEY", std::string(kNvKey)},
                        {"STATUS_OR_KEY", "sk-or-e2e-management"}};
    // Proxy variables are removed, so the router's outgoing requests go straight to the local fake
    // servers.
    for (const char* proxy :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env[proxy] = std::nullopt;
    }
    // state_files are written before the router starts. state_file later reads them back by bare
    // name from the router's state directory, so "state/messages.json" here is "messages.json"
    // there.
    auto port = start_router_on_upstream(router_, std::string(registry), upstream_.url(), env,
                                         state_files, extra_args);
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  // A router whose documentation host is `docs`, with discovery's record of a previous
  // successful run; the registry has no "model_discovery" section, so only POSTs start runs.
  void start_discovery(const FakeUpstream& docs, std::string_view registry = kStatusRegistry,
                       const std::map<std::string, std::string>& state_files = {
                           {"state/model-discovery.json", std::string(kPreviousDiscoveryRun)}}) {
    // The docs URL and the OpenAPI URL both point at the same fake host, so one FakeUpstream
    // serves every documentation request.
    start(registry, state_files,
          {"--discovery-docs-url", docs.url(), "--discovery-openapi-url", docs.url()});
  }

  // Pass with_key as false to leave out authorization when testing refusals. A content-type header
  // is sent only when one is given.
  Response send(std::string_view method, std::string_view target, const std::string& body = {},
                std::optional<std::string> content_type = std::nullopt, bool with_key = true) {
    Headers headers;
    if (with_key) headers.add("authorization", "Bearer " + kRouterKey);
    if (content_type) headers.add("content-type", *content_type);
    auto response = client_.request(
        method, "http://127.0.0.1:" + std::to_string(port_) + std::string(target), headers, body);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(Response{});
  }

  // A keyed request without a body through a client of the caller's, which may give up.
  std::expected<Response, ClientError> send_through(TestClient& client, std::string_view method,
                                                    std::string_view target) const {
    return client.request(method, "http://127.0.0.1:" + std::to_string(port_) + std::string(target),
                          Headers{{"authorization", "Bearer " + kRouterKey}});
  }

  Response mark_read(const std::string& body) {
    return send("POST", "/api/messages/read", body, "application/json");
  }

  // On a non-200 reply this returns an empty object, so chained lookups give nulls instead of
  // parsing an error body. The expectations above have already recorded the failure.
  Json ok_json(std::string_view method, std::string_view target, const std::string& body = {}) {
    const Response reply = send(method, target, body);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    EXPECT_EQ(header_or_absent(reply.headers, "content-type"), "application/json");
    return reply.status == 200 ? parse_fixture(reply.body) : Json::object();
  }

  std::string state_file(const std::string& name) const {
    return read_text_file(router_->state_dir() + "/" + name);
  }

  // Keeps only fetches of the /models.md index, so the count of results is the number of discovery
  // runs that got as far as the index.
  std::vector<RecordedRequest> index_requests(const FakeUpstream& docs) const {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& request : docs.requests()) {
      if (request.target == "/models.md") found.push_back(std::move(request));
    }
    return found;
  }

  FakeUpstream upstream_;
  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  std::uint16_t port_ = 0;
};

// Checks the router's refusal shape: the status, x-should-retry set to false, the error code and
// message, and completion_state "rejected".
void expect_router_error(const Response& reply, long status, std::string_view code,
                         std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(header_or_absent(reply.headers, "x-should-retry"), "false");
  const Json body = parse_fixture(reply.body);
  EXPECT_EQ(body["error"]["code"], code) << reply.body;
  EXPECT_EQ(body["error"]["message"], message) << reply.body;
  EXPECT_EQ(body["error_details"]["completion_state"], "rejected") << reply.body;
}

TEST_F(ManagementRouter, StatusReportsTheProfileTheQueryNames) {
  start();
  const Json report = ok_json("GET", "/api/status");
  EXPECT_EQ(report.size(), 45u) << report.dump();
  EXPECT_EQ(report["connection_profile"], "default");

  // Each query must resolve to "or". The last profile value wins, percent-escapes are decoded in
  // both names and values, and empty pairs and unknown keys are ignored.
  for (const char* target : {"/api/status?profile=a&profile=or", "/api/status?pro%66ile=or",
                             "/api/status?profile=x&&profile=o%72&other=%20"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(ok_json("GET", target)["connection_profile"], "or");
  }
  // The last value wins here too. "+" decodes to a space, which no profile is named, and a bare
  // "profile" counts as empty, so each query is refused.
  for (const char* target : {"/api/status?profile=missing", "/api/status?profile=",
                             "/api/status?profile", "/api/status?profile=or&profile=+"}) {
    SCOPED_TRACE(target);
    expect_router_error(send("GET", target), 400, "connection_config_error",
                        "Unknown connection profile");
  }
  // %C3 on its own is an incomplete UTF-8 sequence, so decoding the query fails. The reply is then
  // a plain-text 400 instead of the router's JSON error.
  const Response unreadable = send("GET", "/api/status?x=%C3");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(header_or_absent(unreadable.headers, "content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(unreadable.body.starts_with("Failed to deserialize query string: "))
      << unreadable.body;
}

TEST_F(ManagementRouter, DrainLeavesTheManagementApiServed) {
  start();
  // Draining twice gives the same answer, and the drain reads neither the body nor its content
  // type.
  for (int round = 0; round < 2; ++round) {
    const Response drain = send("POST", "/api/update/drain", R"({"ignored":true})", "text/plain");
    EXPECT_EQ(drain.status, 200);
    EXPECT_EQ(drain.body, R"({"ok":true,"update_draining":true})");
  }
  EXPECT_EQ(ok_json("GET", "/api/status")["update_draining"], true);
  // A body sent with the list is not read.
  const Response list = send("GET", "/api/messages", "not json", "application/json");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"error":null,"messages":[]})");

  // Resume clears the draining flag that status reports.
  EXPECT_EQ(send("POST", "/api/update/resume").status, 200);
  EXPECT_EQ(ok_json("GET", "/api/status")["update_draining"], false);
}

TEST_F(ManagementRouter, MarkReadReachesTheListAndTheFile) {
  start(kStatusRegistry, {{"state/messages.json", std::string(kNotices)}});
  const Json before = ok_json("GET", "/api/messages");
  EXPECT_EQ(before["error"], nullptr);
  ASSERT_EQ(before["messages"].size(), 2u);
  // The list shows the notice with the later updated_at_unix first.
  EXPECT_EQ(before["messages"][0]["id"], "newer");

  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  // Anything but an object with a string id is invalid_request. A string id that names no notice
  // exactly is message_error; that includes the empty string, a trailing space and a very long id.
  const Case refusals[] = {
      {R"({"id":7})", "invalid_request", "Message ID required"},
      {"[]", "invalid_request", "Message ID required"},
      {"{}", "invalid_request", "Message ID required"},
      {"null", "invalid_request", "Message ID required"},
      {"true", "invalid_request", "Message ID required"},
      {"1.5", "invalid_request", "Message ID required"},
      {R"("newer")", "invalid_request", "Message ID required"},
      {R"({"id":["newer"]})", "invalid_request", "Message ID required"},
      {R"({"id":""})", "message_error", "Message does not exist"},
      {R"({"id":"newer "})", "message_error", "Message does not exist"},
      {R"({"id":"unknown"})", "message_error", "Message does not exist"},
      {R"({"id":")" + std::string(100000, 'x') + R"("})", "message_error",
       "Message does not exist"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.body.substr(0, 40));
    expect_router_error(mark_read(c.body), 400, c.code, c.message);
  }
  // The stored file is unchanged byte for byte after every refusal.
  EXPECT_EQ(state_file("messages.json"), kNotices);

  // The server's own refusal of a body that is not JSON.
  const Response not_json = send("POST", "/api/messages/read", R"({"id":"newer"})", "text/plain");
  EXPECT_EQ(not_json.status, 415);
  EXPECT_EQ(header_or_absent(not_json.headers, "content-type"), "text/plain; charset=utf-8");

  // Marking the same notice a second time also succeeds, with the same body.
  for (int round = 0; round < 2; ++round) {
    const Response marked = mark_read(R"({"id":"newer"})");
    EXPECT_EQ(marked.status, 200) << marked.body;
    EXPECT_EQ(marked.body, R"({"ok":true})");
  }
  const Json after = ok_json("GET", "/api/messages");
  EXPECT_EQ(after["messages"][0]["read"], true);
  // The mark affected only the notice it named.
  EXPECT_EQ(after["messages"][1]["read"], false);
  const Json saved = parse_fixture(state_file("messages.json"));
  EXPECT_EQ(saved["newer"]["read"], true);
  EXPECT_EQ(saved["older"]["read"], false);
}

TEST_F(ManagementRouter, ConcurrentMarksAreAllSaved) {
  constexpr int kCount = 12;
  Json notices = Json::object();
  for (int i = 0; i < kCount; ++i) {
    const std::string id = "n" + std::to_string(i);
    notices[id] = Json{{"id", id}, {"read", false}, {"updated_at_unix", i}};
  }
  start(kStatusRegistry, {{"state/messages.json", platform::to_compact(notices)}});
  // A transport failure is recorded as -1, so it cannot pass as 200.
  std::vector<long> statuses(kCount, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kCount; ++i) {
    // Each thread has its own client and connection, so the twelve marks reach the router at once.
    // Every id must end up read in the saved file, which shows that no save overwrote another.
    clients.emplace_back([&, i] {
      TestClient client;
      Headers headers{{"authorization", "Bearer " + kRouterKey},
                      {"content-type", "application/json"}};
      auto reply =
          client.request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/messages/read",
                         headers, R"({"id":"n)" + std::to_string(i) + R"("})");
      statuses[i] = reply ? reply->status : -1;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(statuses, std::vector<long>(kCount, 200));
  const Json saved = parse_fixture(state_file("messages.json"));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(saved["n" + std::to_string(i)]["read"], true) << i;
  }
}

TEST_F(ManagementRouter, AnInvalidStoreKeepsItsErrorAndMarksOnlyInMemory) {
  // The one-off 429 with retry-after gives the router something to record as a notice. The 200
  // rule that follows lets the chat itself succeed.
  upstream_.add_rule({.action = Reply{429,
                                      {{"content-type", "application/json"}, {"retry-after", "1"}},
                                      R"({"error":{"message":"slow down"}})"},
                      .once = true});
  upstream_.add_rule(
      {.action = Reply{200, {{"content-type", "application/json"}}, std::string(kCompletion)}});
  // A JSON array where the store holds an object keyed by id makes the store invalid from
  // start-up.
  start(kStatusRegistry, {{"state/messages.json", "[]"}});
  EXPECT_EQ(send("GET", "/api/messages").body,
            R"({"error":"Message store is invalid; routing remains available","messages":[]})");

  const Response chat =
      send("POST", "/v1/chat/completions",
           R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", "application/json");
  EXPECT_EQ(chat.status, 200) << chat.body;
  Json list;
  // The notice appears after the chat returns, so the list is polled with a 20 ms pause after each
  // empty read, for up to 10 s.
  ASSERT_TRUE(eventually(
      [&] {
        list = ok_json("GET", "/api/messages");
        if (list["messages"].empty()) std::this_thread::sleep_for(20ms);
        return !list["messages"].empty();
      },
      10s));
  ASSERT_EQ(list["messages"].size(), 1u) << list.dump();
  EXPECT_EQ(list["error"], kInvalidStore);
  const std::string id = list["messages"][0]["id"].get<std::string>();

  // Marking the notice fails with the store's error, yet the list shows it as read while the file
  // stays "[]".
  expect_router_error(mark_read(platform::to_compact(Json{{"id", id}})), 400, "message_error",
                      kInvalidStore);
  EXPECT_EQ(ok_json("GET", "/api/messages")["messages"][0]["read"], true);
  EXPECT_EQ(state_file("messages.json"), "[]");
}

TEST_F(ManagementRouter, CodexCatalogOfTheCurrentRegistry) {
  start(kCodexRegistry);
  const Response catalog = send("GET", "/api/codex/catalog");
  EXPECT_EQ(catalog.status, 200);
  EXPECT_EQ(header_or_absent(catalog.headers, "content-type"), "application/json");
  // The served catalog must equal what build_codex_catalog makes from the same registry, compacted
  // the same way.
  EXPECT_EQ(catalog.body, platform::to_compact(
                              codex_catalog::build_codex_catalog(parse_fixture(kCodexRegistry))));

  // After the registry file is broken while the router runs, the catalog answers 503 instead of a
  // catalog.
  router_->write_registry("{not json");
  const Response broken = send("GET", "/api/codex/catalog");
  EXPECT_EQ(broken.status, 503) << broken.body;
  EXPECT_EQ(parse_fixture(broken.body)["error"]["code"], "configuration_error");
  EXPECT_EQ(header_or_absent(broken.headers, "x-should-retry"), "false");
}

TEST_F(ManagementRouter, DiscoverySettingsOfTheSavedRun) {
  start_discovery(upstream_);
  Json settings = ok_json("GET", kDiscoveryRoute);
  EXPECT_EQ(settings["enabled"], false);
  EXPECT_EQ(settings["interval_seconds"], 21600);
  EXPECT_EQ(settings["selection"], "all_documented");
  // Once the three settings members are removed, what is left must be exactly the saved run
  // record.
  for (const char* member : {"enabled", "interval_seconds", "selection"}) settings.erase(member);
  EXPECT_EQ(platform::to_compact(settings), kPreviousDiscoveryRun);

  // The GET checks the registry first; the POST leaves that to the run, whose reload fails
  // before anything is recorded.
  const std::string registry_path = router_->write_registry("{not json");
  const Response broken = send("GET", kDiscoveryRoute);
  EXPECT_EQ(broken.status, 503) << broken.body;
  EXPECT_EQ(parse_fixture(broken.body)["error"]["code"], "configuration_error");
  // The expected message is whatever load_registry reports for the same broken file, so it follows
  // the loader's wording.
  expect_router_error(send("POST", kDiscoveryRoute), 503, "model_discovery_failed",
                      config::load_registry(registry_path).error());
  // The failed reload left the run record and the index untouched.
  EXPECT_EQ(state_file("model-discovery.json"), kPreviousDiscoveryRun);
  EXPECT_TRUE(index_requests(upstream_).empty());
}

TEST_F(ManagementRouter, AFailedDiscoveryRunIsRecordedOverThePreviousSuccess) {
  upstream_.add_rule(model_list_rule(kMinimalSiteModel));
  upstream_.add_rule(page_rule("/models.md", "An index without a single card link."));
  start_discovery(upstream_);
  const std::uint64_t before = unix_now();
  // The body is not read.
  expect_router_error(send("POST", kDiscoveryRoute, "not json", "application/json"), 503,
                      "model_discovery_failed", kNoModelLinks);

  const Json view = ok_json("GET", kDiscoveryRoute);
  EXPECT_EQ(view["status"], "error");
  EXPECT_EQ(view["last_error"], kNoModelLinks);
  // last_attempt is a whole number of seconds no earlier than the moment before the POST.
  ASSERT_TRUE(view["last_attempt"].is_number_unsigned()) << view.dump();
  EXPECT_GE(view["last_attempt"].get<std::uint64_t>(), before);
  // A failed run changes only status, last_error and last_attempt. The earlier success's time,
  // counts and pending list are kept.
  const Json seed = parse_fixture(kPreviousDiscoveryRun);
  for (const char* key : {"last_success", "added_count", "catalog_count", "documented_count",
                          "updated_count", "pending"}) {
    EXPECT_EQ(view[key], seed[key]) << key;
  }
}

TEST_F(ManagementRouter, TwoDiscoveryPostsRunOneAfterTheOther) {
  upstream_.add_rule(model_list_rule(kMinimalSiteModel));
  // The index reply is held for 500 ms, which keeps the first run busy long enough to overlap the
  // second POST.
  upstream_.add_rule(page_rule("/models.md", "No links here.", 500ms));
  start_discovery(upstream_);
  // Each POST goes through its own client, so the two requests run at once on separate
  // connections.
  auto post = [this] {
    TestClient client;
    return send_through(client, "POST", kDiscoveryRoute);
  };
  auto first = std::async(std::launch::async, post);
  auto second = std::async(std::launch::async, post);
  for (auto* pending : {&first, &second}) {
    auto reply = pending->get();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    expect_router_error(*reply, 503, "model_discovery_failed", kNoModelLinks);
  }
  // Each POST had a run of its own, and the second run began after the first had its index,
  // whose reply took 500 ms.
  const auto index = index_requests(upstream_);
  ASSERT_EQ(index.size(), 2u);
  // The index fetches are at least 500 ms apart, so the second run did not fetch its index until
  // the first run's index reply had come.
  EXPECT_GE(index[1].arrival - index[0].arrival, 500ms);
}

TEST_F(ManagementRouter, ADiscoveryRunLeftByItsClientLetsTheNextOneGo) {
  upstream_.add_rule(model_list_rule(kMinimalSiteModel));
  // Stall never answers the index fetch, so the run stays open.
  upstream_.add_rule({{.target = "/models.md"}, Stall{}});
  start_discovery(upstream_);
  const std::uint64_t before = unix_now();
  // The client gives up while the index fetch stalls.
  auto abandoned = std::async(std::launch::async, [this] {
    TestClient client;
    // The 4 s timeout makes this client give up while the run is still stalled.
    client.set_timeout(4s);
    return send_through(client, "POST", kDiscoveryRoute);
  });
  ASSERT_TRUE(eventually([&] { return !index_requests(upstream_).empty(); }, 10s));

  // The settings view does not wait for the run.
  TestClient viewer;
  // If the GET waited for the stalled run, the 2 s timeout would expire and the has_value
  // assertion would fail.
  viewer.set_timeout(2s);
  auto during = send_through(viewer, "GET", kDiscoveryRoute);
  ASSERT_TRUE(during.has_value()) << during.error().message;
  ASSERT_EQ(during->status, 200) << during->body;
  const Json view = parse_fixture(during->body);
  EXPECT_EQ(view["status"], "refreshing");
  EXPECT_GE(view["last_attempt"].get<std::uint64_t>(), before);

  auto gone = abandoned.get();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, ClientError::Kind::kTimeout);
  // After the client gives up, the router closes its stalled index fetch.
  EXPECT_TRUE(upstream_.wait_for_close(index_requests(upstream_).front().connection_id, 10s));

  // The new rules answer the index at once. A second index fetch shows the next POST got a run of
  // its own, so the abandoned run no longer holds it back.
  upstream_.clear_rules();
  upstream_.add_rule(model_list_rule(kMinimalSiteModel));
  upstream_.add_rule(page_rule("/models.md", "No links here."));
  // This timeout leaves room for a full run to finish.
  client_.set_timeout(10s);
  expect_router_error(send("POST", kDiscoveryRoute), 503, "model_discovery_failed", kNoModelLinks);
  EXPECT_EQ(index_requests(upstream_).size(), 2u);
}

TEST_F(ManagementRouter, ASuccessfulDiscoveryRunAnswersWithItsView) {
  upstream_.add_rule(model_list_rule(kMinimalSiteModel));
  add_minimal_docs_site(upstream_);
  start_discovery(upstream_);
  // The body is ignored. The reply is the settings view itself, which is why the settings members
  // are present.
  const Json view = ok_json("POST", kDiscoveryRoute, R"({"ignored":true})");
  EXPECT_TRUE(view["status"] == "ready" || view["status"] == "partial") << view.dump();
  EXPECT_TRUE(view["last_error"].is_null()) << view.dump();
  for (const char* member : {"enabled", "interval_seconds", "selection"}) {
    EXPECT_TRUE(view.contains(member)) << member;
  }
}

// The periodic pass adds a documented model that chat requests reach at once; an operator's value
// then outranks what discovery recorded.
TEST_F(ManagementRouter, DiscoveryAddsAModelAndYieldsToTheOperator) {
  // Discovery is enabled with a 60 s interval, so the router starts a pass by itself and the test
  // needs no POST for the first run.
  constexpr std::string_view kRegistry =
      R"({"requests_per_minute":30,"profiles":{"default":{"provider":"nvidia","api_key_env":"NV_KEY"}},)"
      R"("models":{"m":{"connection_profile":"default"}},)"
      R"("model_discovery":{"enabled":true,"interval_seconds":60,"selection":"all_documented"}})";
  // A separate documentation host, so its requests can be told apart from the model upstream's.
  FakeUpstream docs;
  add_coder_docs_site(docs);
  upstream_.add_rule(model_list_rule(kCoderModel));
  upstream_.add_rule(
      {.match = {.path = "/v1/chat/completions"},
       .action = Reply{200, {{"content-type", "application/json"}}, std::string(kCompletion)}});
  // Passing no state files means there is no earlier run record for this pass to build on.
  start_discovery(docs, kRegistry, {});

  Json view;
  // Polls every 50 ms for up to 30 s until the periodic pass reports ready.
  ASSERT_TRUE(eventually(
      [&] {
        view = ok_json("GET", kDiscoveryRoute);
        if (view["status"] != "ready") std::this_thread::sleep_for(50ms);
        return view["status"] == "ready";
      },
      30s))
      << view.dump();
  EXPECT_EQ(view["added_count"], 1);

  const std::string model(kCoderModel);
  const std::string registry_text = read_text_file(router_->temp_dir().str() + "/registry.json");
  Json registry = parse_fixture(registry_text);
  ASSERT_TRUE(registry["models"].contains(model)) << registry_text;
  // The router saves registry.json in the same pretty form that to_pretty produces.
  EXPECT_EQ(registry_text, platform::to_pretty(registry));

  // The chat names the discovered model right after the pass, with no restart, and it must reach
  // the upstream under that model id.
  const Response chat =
      send("POST", "/v1/chat/completions",
           R"({"model":"acme-coder-49b-v1-5","messages":[{"role":"user","content":"hi"}]})",
           "application/json");
  EXPECT_EQ(chat.status, 200) << chat.body;
  const auto upstream_requests = upstream_.requests();
  EXPECT_TRUE(std::ranges::any_of(upstream_requests, [&](const RecordedRequest& request) {
    return request.path == "/v1/chat/completions" && parse_fixture(request.body)["model"] == model;
  }));

  const auto pages = docs.requests();
  ASSERT_FALSE(pages.empty());
  // Every documentation request must carry exactly one user-agent, the official-docs one, no
  // authorization header, and the provider key in no header value.
  for (const RecordedRequest& page : pages) {
    SCOPED_TRACE(page.target);
    EXPECT_EQ(page.headers.get_all("user-agent"),
              std::vector<std::string_view>{discovery::kOfficialDocumentUserAgent});
    EXPECT_FALSE(page.headers.contains("authorization"));
    for (const auto& [name, value] : page.headers.fields()) {
      EXPECT_EQ(value.find(kNvKey), std::string::npos) << name;
    }
  }

  // Before the operator's edit, discovery's record lists context among the fields it set for this
  // model.
  ASSERT_TRUE(parse_fixture(state_file("model-discovery.json"))["models"][model]["fields"].contains(
      "context"));
  // The operator's value is set by writing the registry file directly.
  registry["models"][model]["context"] = 64000;
  router_->write_registry(platform::to_pretty(registry));
  // A rerun keeps the operator's 64000 and drops context from the fields discovery records, while
  // output stays among them.
  EXPECT_EQ(ok_json("POST", kDiscoveryRoute)["status"], "ready");
  const Json kept = parse_fixture(read_text_file(router_->temp_dir().str() + "/registry.json"));
  EXPECT_EQ(kept["models"][model]["context"], 64000);
  const Json record = parse_fixture(state_file("model-discovery.json"))["models"][model];
  EXPECT_FALSE(record["fields"].contains("context")) << record.dump();
  EXPECT_TRUE(record["fields"].contains("output")) << record.dump();
}

TEST_F(ManagementRouter, EveryRouteButHealthWantsTheKey) {
  start();
  // Without the key, each of these routes is refused with 401 whatever body is sent.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/status"},         {"GET", "/api/codex/catalog"},     {"GET", "/api/messages"},
      {"POST", "/api/messages/read"}, {"GET", "/api/models/discovery"},  {"GET", "/v1/models"},
      {"GET", "/claude/v1/models"},   {"POST", "/api/models/discovery"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    const Response refused = send(method, path, "{}", "application/json", /*with_key=*/false);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(header_or_absent(refused.headers, "x-should-retry"), "false");
  }
  // The health route answers without the key.
  EXPECT_EQ(send("GET", "/healthz", {}, std::nullopt, /*with_key=*/false).status, 200);

  // A method the discovery route does not take gets 405, with allow naming the three methods it
  // does take.
  const Response put = send("PUT", "/api/models/discovery");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(header_or_absent(put.headers, "allow"), "GET,HEAD,POST");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
