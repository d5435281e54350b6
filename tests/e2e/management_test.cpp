// The management API against the built router: the status report by profile, the notices and
// their mark-read, the Codex catalog and the discovery settings, as local tools call them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codex_catalog.hpp"
#include "platform/json.hpp"
#include "support/codex_registry.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/router_process.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {

using namespace std::chrono_literals;
using platform::Json;

const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";

constexpr std::string_view kStatusRegistry =
    R"({"requests_per_minute":30,"profiles":{"default":{"provider":"nvidia","api_key_env":"NV_KEY"},)"
    R"("or":{"provider":"openrouter","api_key_env":"STATUS_OR_KEY"}},)"
    R"("models":{"m":{"connection_profile":"default"}}})";

constexpr std::string_view kNotices =
    R"({"older":{"id":"older","kind":"provider_rate_limited","read":false,"updated_at_unix":100.5},)"
    R"("newer":{"id":"newer","kind":"provider_rate_limited","updated_at_unix":200.25}})";

constexpr std::string_view kInvalidStore = "Message store is invalid; routing remains available";

constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":)"
    R"([{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"hello"}}]})";

class ManagementRouter : public ::testing::Test {
 protected:
  void start(std::string_view registry = kStatusRegistry,
             const std::map<std::string, std::string>& state_files = {}) {
    auto port = start_router_on_upstream(router_, std::string(registry), upstream_.url(),
                                         {{"PELLORIN_API_KEY", kRouterKey},
                                          {"PELLORIN_API_KEY_FILE", std::nullopt},
                                          {"NV_KEY", "nvapi-e2e-management"},
                                          {"STATUS_OR_KEY", "sk-or-e2e-management"}},
                                         state_files);
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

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

  Response mark_read(const std::string& body) {
    return send("POST", "/api/messages/read", body, "application/json");
  }

  Json ok_json(std::string_view method, std::string_view target, const std::string& body = {}) {
    const Response reply = send(method, target, body);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    EXPECT_EQ(header_or_absent(reply.headers, "content-type"), "application/json");
    return reply.status == 200 ? parse_fixture(reply.body) : Json::object();
  }

  std::string state_file(const std::string& name) const {
    return read_text_file(router_->state_dir() + "/" + name);
  }

  FakeUpstream upstream_;
  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  std::uint16_t port_ = 0;
};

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

  for (const char* target : {"/api/status?profile=a&profile=or", "/api/status?pro%66ile=or",
                             "/api/status?profile=x&&profile=o%72&other=%20"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(ok_json("GET", target)["connection_profile"], "or");
  }
  for (const char* target : {"/api/status?profile=missing", "/api/status?profile=",
                             "/api/status?profile", "/api/status?profile=or&profile=+"}) {
    SCOPED_TRACE(target);
    expect_router_error(send("GET", target), 400, "connection_config_error",
                        "Unknown connection profile");
  }
  const Response unreadable = send("GET", "/api/status?x=%C3");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(header_or_absent(unreadable.headers, "content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(unreadable.body.starts_with("Failed to deserialize query string: "))
      << unreadable.body;
}

TEST_F(ManagementRouter, DrainLeavesTheManagementApiServed) {
  start();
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

  EXPECT_EQ(send("POST", "/api/update/resume").status, 200);
  EXPECT_EQ(ok_json("GET", "/api/status")["update_draining"], false);
}

TEST_F(ManagementRouter, MarkReadReachesTheListAndTheFile) {
  start(kStatusRegistry, {{"state/messages.json", std::string(kNotices)}});
  const Json before = ok_json("GET", "/api/messages");
  EXPECT_EQ(before["error"], nullptr);
  ASSERT_EQ(before["messages"].size(), 2u);
  EXPECT_EQ(before["messages"][0]["id"], "newer");

  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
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
  EXPECT_EQ(state_file("messages.json"), kNotices);

  // The server's own refusal of a body that is not JSON.
  const Response not_json = send("POST", "/api/messages/read", R"({"id":"newer"})", "text/plain");
  EXPECT_EQ(not_json.status, 415);
  EXPECT_EQ(header_or_absent(not_json.headers, "content-type"), "text/plain; charset=utf-8");

  for (int round = 0; round < 2; ++round) {
    const Response marked = mark_read(R"({"id":"newer"})");
    EXPECT_EQ(marked.status, 200) << marked.body;
    EXPECT_EQ(marked.body, R"({"ok":true})");
  }
  const Json after = ok_json("GET", "/api/messages");
  EXPECT_EQ(after["messages"][0]["read"], true);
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
  std::vector<long> statuses(kCount, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kCount; ++i) {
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
  upstream_.add_rule({.action = Reply{429,
                                      {{"content-type", "application/json"}, {"retry-after", "1"}},
                                      R"({"error":{"message":"slow down"}})"},
                      .once = true});
  upstream_.add_rule(
      {.action = Reply{200, {{"content-type", "application/json"}}, std::string(kCompletion)}});
  start(kStatusRegistry, {{"state/messages.json", "[]"}});
  EXPECT_EQ(send("GET", "/api/messages").body,
            R"({"error":"Message store is invalid; routing remains available","messages":[]})");

  const Response chat =
      send("POST", "/v1/chat/completions",
           R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", "application/json");
  EXPECT_EQ(chat.status, 200) << chat.body;
  Json list;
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
  EXPECT_EQ(catalog.body, platform::to_compact(
                              codex_catalog::build_codex_catalog(parse_fixture(kCodexRegistry))));

  router_->write_registry("{not json");
  const Response broken = send("GET", "/api/codex/catalog");
  EXPECT_EQ(broken.status, 503) << broken.body;
  EXPECT_EQ(parse_fixture(broken.body)["error"]["code"], "configuration_error");
  EXPECT_EQ(header_or_absent(broken.headers, "x-should-retry"), "false");
}

TEST_F(ManagementRouter, DiscoverySettingsOfTheSavedRun) {
  constexpr std::string_view kSavedRun =
      R"({"added_count":1,"catalog_count":3,"documented_count":2,"last_attempt":1700000000,)"
      R"("last_error":null,"last_success":1700000000,"models":{},"pending":[],"status":"ready",)"
      R"("updated_count":0})";
  start(kStatusRegistry, {{"state/model-discovery.json", std::string(kSavedRun)}});
  Json settings = ok_json("GET", "/api/models/discovery");
  EXPECT_EQ(settings["enabled"], false);
  EXPECT_EQ(settings["interval_seconds"], 21600);
  EXPECT_EQ(settings["selection"], "all_documented");
  for (const char* member : {"enabled", "interval_seconds", "selection"}) settings.erase(member);
  EXPECT_EQ(platform::to_compact(settings), kSavedRun);

  router_->write_registry("{not json");
  const Response broken = send("GET", "/api/models/discovery");
  EXPECT_EQ(broken.status, 503) << broken.body;
  EXPECT_EQ(parse_fixture(broken.body)["error"]["code"], "configuration_error");
}

TEST_F(ManagementRouter, EveryRouteButHealthWantsTheKey) {
  start();
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/status"},         {"GET", "/api/codex/catalog"},    {"GET", "/api/messages"},
      {"POST", "/api/messages/read"}, {"GET", "/api/models/discovery"}, {"GET", "/v1/models"},
      {"GET", "/claude/v1/models"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    const Response refused = send(method, path, "{}", "application/json", /*with_key=*/false);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(header_or_absent(refused.headers, "x-should-retry"), "false");
  }
  EXPECT_EQ(send("GET", "/healthz", {}, std::nullopt, /*with_key=*/false).status, 200);

  const Response put = send("PUT", "/api/models/discovery");
  EXPECT_EQ(put.status, 405);
  const std::string allow = header_or_absent(put.headers, "allow");
  EXPECT_NE(allow.find("GET"), std::string::npos) << allow;
  EXPECT_NE(allow.find("HEAD"), std::string::npos) << allow;
}

}  // namespace
}  // namespace pellorin::testing
