// GET /v1/models and GET /claude/v1/models against the built router, with a fake NVIDIA upstream
// serving the provider's listing: the views, the query refusals of the server, the Claude aliases
// and the failures in the router's error form.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "main/request/gateway_alias.hpp"
#include "platform/json.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/model_list_fixture.hpp"
#include "support/router_process.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// Each test adds its upstream rules first, then start() launches a router process on a registry
// and the fake upstream's URL and sends it requests signed with the router key. The bodies are
// compared with the model_list fixtures, either byte for byte through to_compact or after parsing.
// The upstream's recorded requests show whether the provider was asked, and with which bearer key.
// The rules must be in place before start(), because the router may ask the provider as soon as it
// lists.
const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";
// start() passes both provider keys to the router through its environment. Later checks compare
// them against the authorization header the fake upstream recorded.
const std::string kNvidiaKey = "nvapi-e2e-model-lists";
const std::string kOpenRouterKey = "sk-or-e2e-model-lists";

// unknown_variant splices the refused value into the single {} placeholder, so one find is enough.
constexpr std::string_view kUnknownVariant =
    "Failed to deserialize query string: unknown variant `{}`, expected one of `all`, `chat`, "
    "`utility`, `aliases`";

// The rule matches every GET /v1/models on the fake upstream and carries no once flag, unlike the
// one-shot 500 rule in FailuresInTheRoutersErrorForm.
Rule listing_rule(int status, std::string_view body) {
  return Rule{Match{.method = "GET", .path = "/v1/models"},
              Reply{status, {{"content-type", "application/json"}}, std::string(body)}};
}

// For example, the value "chat " produces the text ending in "unknown variant `chat `, expected
// one of ..." and an empty value leaves empty backticks.
std::string unknown_variant(std::string_view value) {
  std::string text(kUnknownVariant);
  return text.replace(text.find("{}"), 2, value);
}

// The ids keep the order of the data array, because the tests compare the whole vector, order
// included.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const Json& entry : list["data"]) ids.push_back(entry["id"].get<std::string>());
  return ids;
}

class ModelListRouter : public ::testing::Test {
 protected:
  // ASSERT_TRUE only returns from this helper, so after a failed launch the test goes on with
  // port_ still 0, but it is already marked as failed.
  void start(std::string_view registry = model_list::kRegistry) {
    auto port = start_router_on_upstream(router_, std::string(registry), upstream_.url(),
                                         {{"PELLORIN_API_KEY", kRouterKey},
                                          {"PELLORIN_API_KEY_FILE", std::nullopt},
                                          {"NV_KEY", kNvidiaKey},
                                          {"OR_KEY", kOpenRouterKey}});
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  // The router's bearer key is added to whatever headers the caller passed. A transport failure
  // records a failed expectation and returns a default-built Response, so the checks that follow
  // fail instead of crashing.
  Response get(std::string_view target, Headers headers = {}) {
    headers.add("authorization", "Bearer " + kRouterKey);
    auto response = client_.request(
        "GET", "http://127.0.0.1:" + std::to_string(port_) + std::string(target), headers);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(Response{});
  }

  // A 200 list's document.
  Json list(std::string_view target, Headers headers = {}) {
    const Response reply = get(target, std::move(headers));
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    EXPECT_EQ(header_or_absent(reply.headers, "content-type"), "application/json");
    // On any other status this returns an empty object, so the caller's lookups fail their
    // comparisons and parse_fixture never sees an error body.
    return reply.status == 200 ? parse_fixture(reply.body) : Json::object();
  }

  // Overwrites the running router's registry with unparsable text. After this, both list routes
  // are expected to answer 503 configuration_error.
  void break_registry() { router_->write_registry("{not json"); }

  FakeUpstream upstream_;
  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  std::uint16_t port_ = 0;
};

// Errors made by the router say x-should-retry false and repeat the same code under both error and
// error_details.
void expect_router_error(const Response& reply, long status, std::string_view code) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(header_or_absent(reply.headers, "x-should-retry"), "false");
  const Json body = parse_fixture(reply.body);
  EXPECT_EQ(body["error"]["code"], code) << reply.body;
  EXPECT_EQ(body["error_details"]["code"], code) << reply.body;
}

// The first list makes the only provider call, and it uses the NVIDIA key. catalog.last_attempt is
// a time that changes from run to run, so the expected all view is rebuilt from the value the
// router reported.
TEST_F(ModelListRouter, ViewsOfTheNvidiaList) {
  upstream_.add_rule(listing_rule(200, model_list::kListing));
  start();
  const Response first = get("/v1/models");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(header_or_absent(first.headers, "content-type"), "application/json");
  const Json t = parse_fixture(first.body)["catalog"]["last_attempt"];
  ASSERT_TRUE(t.is_number_unsigned()) << first.body;
  const std::string fresh = model_list::all_view(t.get<std::uint64_t>());
  EXPECT_EQ(first.body, fresh);

  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(header_or_absent(requests[0].headers, "authorization"), "Bearer " + kNvidiaKey);

  // Later lists come from the cached catalog, otherwise the same document.
  Json cached = parse_fixture(fresh);
  // Cached answers differ from the first one only in catalog.status. An unknown parameter such as
  // foo is ignored, and the request count staying at 1 shows the provider was not asked again.
  cached["catalog"]["status"] = "cached";
  for (const char* target : {"/v1/models?view=all", "/v1/models?foo=1"}) {
    SCOPED_TRACE(target);
    const Response reply = get(target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, platform::to_compact(cached));
  }
  EXPECT_EQ(upstream_.requests().size(), 1u);

  struct Case {
    const char* target;
    std::vector<std::string> ids;
  };
  // The query is percent-decoded before the view is matched, so %63hat selects chat. The utility
  // view is empty here.
  const Case cases[] = {
      {"/v1/models?view=chat", {"acme/chat-1"}},
      {"/v1/models?view=%63hat", {"acme/chat-1"}},
      {"/v1/models?view=aliases", {"chat1", "fast"}},
      {"/v1/models?view=utility", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Json viewed = list(c.target);
    EXPECT_EQ(ids_of(viewed), c.ids);
    // An empty view gives null for first_id and last_id, not absent members.
    const Json first_id = c.ids.empty() ? Json(nullptr) : Json(c.ids.front());
    const Json last_id = c.ids.empty() ? Json(nullptr) : Json(c.ids.back());
    EXPECT_EQ(viewed["first_id"], first_id);
    EXPECT_EQ(viewed["last_id"], last_id);
  }
}

// Every refusal is a 400 in plain text. The view value is case-sensitive, a repeated view is
// refused, a bare or empty view is read as the empty variant, and + decodes to a space. An
// undecodable escape such as %FF only fixes the message prefix.
TEST_F(ModelListRouter, QueriesTheServerCannotReadAreRefusedInPlainText) {
  upstream_.add_rule(listing_rule(200, model_list::kListing));
  start();
  struct Case {
    const char* target;
    std::string body;  // empty: only the prefix is fixed
  };
  const Case cases[] = {
      {"/v1/models?view=Chat", unknown_variant("Chat")},
      {"/v1/models?view=chat&view=all",
       "Failed to deserialize query string: duplicate field `view`"},
      {"/v1/models?view=", unknown_variant("")},
      {"/v1/models?view", unknown_variant("")},
      {"/v1/models?view=chat+", unknown_variant("chat ")},
      {"/v1/models?foo=%FF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response reply = get(c.target);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(header_or_absent(reply.headers, "content-type"), "text/plain; charset=utf-8");
    if (c.body.empty()) {
      EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // Refused before the list is built: the provider was never asked.
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(ModelListRouter, ClaudeListCarriesReversibleAliases) {
  upstream_.add_rule(listing_rule(200, model_list::kListing));
  start();
  // The Claude route reads no query, so the view stays "all".
  const Json claude = list("/claude/v1/models?view=chat");
  const Json t = claude["catalog"]["last_attempt"];
  ASSERT_TRUE(t.is_number_unsigned()) << claude.dump();
  const Json all = parse_fixture(model_list::all_view(t.get<std::uint64_t>()));

  // The fixture listing has four entries. The first and the fourth are spot-checked here, and the
  // loop below pairs each entry with the all view's entry at the same index, so both lists must
  // keep the same order.
  ASSERT_EQ(claude["data"].size(), 4u);
  const Json& first = claude["data"][0];
  EXPECT_EQ(first["id"], "claude-nvidia-097099109101047099104097116045049");
  EXPECT_EQ(first["upstream_model"], "acme/chat-1");
  EXPECT_EQ(first["display_name"], "NVIDIA \xc2\xb7 Chat One (acme/chat-1)");
  const Json& fast = claude["data"][3];
  EXPECT_EQ(fast["id"], "claude-nvidia-102097115116");
  EXPECT_EQ(fast["display_name"], "NVIDIA \xc2\xb7 fast (fast)");
  EXPECT_EQ(claude["first_id"], first["id"]);
  EXPECT_EQ(claude["last_id"], fast["id"]);

  for (std::size_t i = 0; i < claude["data"].size(); ++i) {
    SCOPED_TRACE(i);
    Json entry = claude["data"][i];
    const Json& upstream = all["data"][i];
    EXPECT_EQ(entry["upstream_model"], upstream["id"]);
    // decode_gateway_model_alias must turn each Claude id back into the upstream id. This is what
    // makes the aliases reversible.
    EXPECT_EQ(main::decode_gateway_model_alias(entry["id"].get<std::string>()),
              upstream["id"].get<std::string>());
    EXPECT_EQ(entry["display_name"], "NVIDIA \xc2\xb7 " +
                                         upstream["display_name"].get<std::string>() + " (" +
                                         upstream["id"].get<std::string>() + ")");
    // Every other member is the plain list's.
    for (const char* rewritten : {"id", "upstream_model", "display_name"}) entry.erase(rewritten);
    Json plain = upstream;
    for (const char* rewritten : {"id", "display_name"}) plain.erase(rewritten);
    EXPECT_EQ(platform::to_compact(entry), platform::to_compact(plain));
  }
  // Outside data, first_id and last_id, the Claude document must equal the plain all view, catalog
  // included.
  Json rest = claude;
  Json plain_rest = all;
  for (Json* document : {&rest, &plain_rest}) {
    for (const char* member : {"data", "first_id", "last_id"}) document->erase(member);
  }
  EXPECT_EQ(platform::to_compact(rest), platform::to_compact(plain_rest));
}

// With no registered models and an empty upstream listing, the Claude list still carries both id
// members, set to null.
TEST_F(ModelListRouter, EmptyClaudeListHasNullIds) {
  upstream_.add_rule(listing_rule(200, R"({"object":"list","data":[]})"));
  start(R"({"requests_per_minute":30,"profiles":{"default":{"api_key_env":"NV_KEY"}},)"
        R"("models":{}})");
  const Json claude = list("/claude/v1/models");
  EXPECT_EQ(claude["data"], Json::array());
  EXPECT_EQ(claude["first_id"], nullptr);
  EXPECT_EQ(claude["last_id"], nullptr);
}

// Only the first upstream listing fails with 500. The unknown-profile requests are refused with a
// 400 before that one-shot rule is used, which is why the 500 reaches the plain /v1/models call
// that follows.
TEST_F(ModelListRouter, FailuresInTheRoutersErrorForm) {
  upstream_.add_rule({.match = {.method = "GET", .path = "/v1/models"},
                      .action = Reply{500,
                                      {{"content-type", "application/json"}},
                                      R"({"error":{"code":"upstream_down","message":"x"}})"},
                      .once = true});
  upstream_.add_rule(listing_rule(200, model_list::kListing));
  start();
  for (const char* path : {"/v1/models", "/claude/v1/models"}) {
    SCOPED_TRACE(path);
    const Response unknown = get(path, {{"x-nvidia-connection-profile", "nobody"}});
    expect_router_error(unknown, 400, "connection_config_error");
  }

  const Response down = get("/v1/models");
  EXPECT_EQ(down.status, 500) << down.body;
  const Json body = parse_fixture(down.body);
  // The provider's error object passes through unchanged under error, and error_details is added
  // next to it.
  EXPECT_EQ(platform::to_compact(body["error"]), R"({"code":"upstream_down","message":"x"})");
  EXPECT_TRUE(body["error_details"].is_object()) << down.body;
  // The one-shot rule is now spent, so the Claude list is served from the 200 rule with all four
  // entries.
  EXPECT_EQ(list("/claude/v1/models")["data"].size(), 4u);

  // A registry that cannot be read turns both routes into 503 errors in the router's own form.
  break_registry();
  for (const char* path : {"/v1/models", "/claude/v1/models"}) {
    SCOPED_TRACE(path);
    expect_router_error(get(path), 503, "configuration_error");
  }
}

// Under the openrouter profile, view=chat still returns the provider's model, even though the
// registry names only acme/chat-1, and the document has no catalog member.
TEST_F(ModelListRouter, OpenRouterProfileHasNoCatalogView) {
  upstream_.add_rule(
      listing_rule(200, R"({"object":"list","data":[{"id":"acme/free-1","pricing":{"prompt":"0",)"
                        R"("completion":"0"},"architecture":{"input_modalities":["text"],)"
                        R"("output_modalities":["text"]}}]})"));
  start(R"({"requests_per_minute":30,"profiles":{"default":{"api_key_env":"NV_KEY"},)"
        R"("or":{"provider":"openrouter","api_key_env":"OR_KEY"}},)"
        R"("models":{"acme/chat-1":{"connection_profile":"default","kind":"chat"}}})");
  const Json listed = list("/v1/models?view=chat", {{"x-nvidia-connection-profile", "or"}});
  EXPECT_EQ(ids_of(listed), std::vector<std::string>{"acme/free-1"});
  EXPECT_FALSE(listed.contains("catalog"));
  // This listing is the first upstream request, and it must carry the key read from OR_KEY.
  EXPECT_EQ(header_or_absent(upstream_.requests().at(0).headers, "authorization"),
            "Bearer " + kOpenRouterKey);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
