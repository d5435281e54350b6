// The model list built in process on a router state with the real dispatcher, HTTP client and
// state files, against a fake NVIDIA upstream.
#include "main/handlers/model_list.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery_state.hpp"
#include "platform/crypto.hpp"
#include "support/dispatch_router.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/model_list_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using platform::member_or_null;
using testing::DispatchRouter;
using testing::FakeUpstream;
using testing::parse_fixture;
using testing::model_list::all_view;
using testing::model_list::kListing;
using testing::model_list::kRegistry;

// Exported as NV_KEY by the fixture; the first test checks it arrives as the Bearer token.
constexpr std::string_view kNvidiaKey = "nvapi-model-list-0001";

// The fake upstream answers GET /v1/models with the given status and body; no other request
// matches.
testing::Rule listing_rule(int status, std::string_view body) {
  return testing::Rule{testing::Match{.method = "GET", .path = "/v1/models"},
                       testing::Reply{status, {}, std::string(body)}};
}

// Prints either the list or the error body, for assertion messages.
std::string text_of(const std::expected<Json, ErrorReply>& list) {
  return platform::to_compact(list ? *list : list.error().body);
}

// Members are destroyed in reverse order, so router_ goes first, while its state directory and the
// fake upstream still exist.
class ModelList : public ::testing::Test {
 protected:
  // The upstream URL ends in /v1, which puts the listing request on /v1/models.
  std::string upstream_url() const { return upstream_.url() + "/v1"; }

  // A router state on `dir`'s state directory (the test's own by default), which outlives it.
  DispatchRouter& start(std::string_view registry = kRegistry,
                        const testing::TempDir* dir = nullptr) {
    // The old router is reset before a new one is built, so two routers never share a state
    // directory at once.
    router_.reset();
    router_.emplace(std::string(registry), upstream_url(), (dir ? *dir : dir_).str() + "/state");
    return *router_;
  }
  void stop() { router_.reset(); }

  std::expected<Json, ErrorReply> list(
      ModelsView view = ModelsView::kAll, const platform::Headers& headers = {},
      const platform::CancelToken& token = platform::CancelToken::never()) {
    // Runs the real list builder on the router's state. The default token is never cancelled.
    return build_model_list(router_->state(), headers, view, token);
  }

  // The scope key of an observed image limit of `model` on the profile "default", made here from
  // its parts rather than by the router.
  std::string scope_key(std::string_view model) const {
    // The key is the SHA-256 hex of the compact JSON array of these parts. It must equal the key
    // the router computes, or a seeded observation matches no model.
    return platform::sha256_hex(platform::to_compact(Json::array(
        {"nvidia", upstream_url(), "chat_completions", "default", "legacy-nvidia", model})));
  }

  // model-discovery.json before the state is built, holding `observed` as "observed_images".
  void seed_observations(const Json& observed, const testing::TempDir* dir = nullptr) {
    (dir ? *dir : dir_)
        .write("state/" + std::string(discovery::kDiscoveryStateFileName),
               platform::to_compact(Json{{"models", Json::object()},
                                         {"pending", Json::array()},
                                         {"status", "never_run"},
                                         {"observed_images", observed}}));
  }

  // Set for the whole fixture, before any router reads the "default" profile's key.
  testing::ScopedEnv nvidia_key_{"NV_KEY", std::string(kNvidiaKey)};
  FakeUpstream upstream_;
  testing::TempDir dir_;
  std::optional<DispatchRouter> router_;
};

// Wall-clock seconds, used to bound the catalog's timestamps.
std::uint64_t unix_seconds() { return platform::system_clock().unix_seconds(); }

// The first list fetches the provider listing once. Its "last_attempt" falls between the clock
// readings taken before and after. A second list straight away is served from the stored catalog
// as "cached" and makes no new request.
TEST_F(ModelList, NvidiaListIsTheCatalogViewOfEveryName) {
  upstream_.add_rule(listing_rule(200, kListing));
  start();
  const std::uint64_t before = unix_seconds();
  auto first = list();
  ASSERT_TRUE(first) << text_of(first);
  // The timestamp is read back from the result because it is the only part of all_view that
  // varies.
  const Json& t = (*first)["catalog"]["last_attempt"];
  ASSERT_TRUE(t.is_number_unsigned()) << t.dump();
  EXPECT_GE(t.get<std::uint64_t>(), before);
  EXPECT_LE(t.get<std::uint64_t>(), unix_seconds());
  EXPECT_EQ(platform::to_compact(*first), all_view(t.get<std::uint64_t>()));

  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(testing::header_or_absent(requests[0].headers, "authorization"),
            "Bearer " + std::string(kNvidiaKey));

  // Asked again at once: the stored catalog, served as cached.
  auto again = list();
  ASSERT_TRUE(again) << text_of(again);
  Json expected = parse_fixture(all_view(t.get<std::uint64_t>()));
  expected["catalog"]["status"] = "cached";
  EXPECT_EQ(platform::to_compact(*again), platform::to_compact(expected));
  // Still the single request made by the first list.
  EXPECT_EQ(upstream_.requests().size(), 1u);
}

// A view filters "data" and recomputes first_id and last_id, but "catalog.counts" stays that of
// the whole list. An empty view gives null ends.
TEST_F(ModelList, ViewsKeepTheirEntriesAndCountEveryOne) {
  upstream_.add_rule(listing_rule(200, kListing));
  start();
  auto all = list();
  ASSERT_TRUE(all) << text_of(all);
  struct Case {
    ModelsView view;
    std::vector<std::string> ids;
    // Kept as JSON text so that a null end can be written.
    const char* first_id;  // JSON
    const char* last_id;   // JSON
  };
  const Case cases[] = {
      {ModelsView::kChat, {"acme/chat-1"}, R"("acme/chat-1")", R"("acme/chat-1")"},
      {ModelsView::kAliases, {"chat1", "fast"}, R"("chat1")", R"("fast")"},
      {ModelsView::kUtility, {}, "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.view));
    auto viewed = list(c.view);
    ASSERT_TRUE(viewed) << text_of(viewed);
    std::vector<std::string> ids;
    for (const Json& entry : (*viewed)["data"]) {
      ids.emplace_back(platform::string_member(entry, "id").value_or("<no id>"));
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_TRUE(platform::json_equal((*viewed)["first_id"], parse_fixture(c.first_id)));
    EXPECT_TRUE(platform::json_equal((*viewed)["last_id"], parse_fixture(c.last_id)));
    EXPECT_TRUE(platform::json_equal((*viewed)["catalog"]["counts"], (*all)["catalog"]["counts"]));
    // Every kept entry is as complete as in the whole list.
    for (const Json& entry : (*viewed)["data"]) {
      const Json& id = member_or_null(entry, "id");
      EXPECT_EQ(member_or_null(entry, "created_at"), "1970-01-01T00:00:00Z") << id;
      EXPECT_EQ(member_or_null(entry, "owned_by"), "nvidia") << id;
    }
  }
}

// acme/chat-1's configured limit of 2 beats its observation of 5, and its alias and role entries
// carry the same 2. acme/embed-1, with nothing configured, takes its observed 3 only while the
// observation is recent enough.
TEST_F(ModelList, ObservedImageLimitsFillOnlyWhatNothingElseStates) {
  const std::string registry =
      R"({"requests_per_minute":30,"profiles":{"default":{"api_key_env":"NV_KEY"}},)"
      R"("models":{"acme/chat-1":{"connection_profile":"default","kind":"chat","context":131072,)"
      R"("provider_limits":{"images_per_request":2},)"
      R"("harness":{"name":"Chat One","alias":"chat1"}}},)"
      R"("roles":{"fast":{"candidates":["acme/chat-1"]}}})";
  upstream_.add_rule(listing_rule(200, kListing));
  // At 100 seconds old the observation applies; at 86 400 seconds it no longer does.
  for (const std::uint64_t age : {100u, 86'400u}) {
    SCOPED_TRACE(age);
    const std::uint64_t observed_at = unix_seconds() - age;
    auto observation = [&](std::uint64_t images) {
      return Json{{"images_per_request", images},
                  {"observed_at", observed_at},
                  {"source", "provider_http_400"}};
    };
    // A state directory of its own: a restart would wait for the pacing of the last listing.
    testing::TempDir dir;
    // Written before start so that the router's state loads it.
    seed_observations(
        {{scope_key("acme/chat-1"), observation(5)}, {scope_key("acme/embed-1"), observation(3)}},
        &dir);
    start(registry, &dir);
    auto listed = list();
    ASSERT_TRUE(listed) << text_of(listed);
    // Readable observations raise no policy error.
    EXPECT_FALSE(listed->contains("image_policy_error"));
    const Json& data = (*listed)["data"];
    ASSERT_EQ(data.size(), 4u);
    for (const Json& entry : data) {
      const Json& id = member_or_null(entry, "id");
      SCOPED_TRACE(id.dump());
      const std::string limits = platform::to_compact(member_or_null(entry, "provider_limits"));
      if (id == "acme/embed-1") {
        if (age < 86'400) {
          EXPECT_EQ(member_or_null(entry, "image_limit_source"), "observed_provider_rejection");
          EXPECT_EQ(limits, R"({"images_per_request":3})");
        } else {
          EXPECT_FALSE(entry.contains("image_limit_source"));
          EXPECT_FALSE(entry.contains("provider_limits"));
        }
      } else {
        EXPECT_FALSE(entry.contains("image_limit_source"));
        EXPECT_EQ(limits, R"({"images_per_request":2})");
      }
    }
    // The router is stopped before this iteration's directory is destroyed, because the router
    // must not outlive its state directory.
    stop();
  }
}

// Seeding the observation under an upper-cased key makes the saved observations invalid. The list
// still comes back, with a top-level image_policy_error and a catalog persistence error.
TEST_F(ModelList, UnreadableObservationsStillGiveTheList) {
  upstream_.add_rule(listing_rule(200, kListing));
  std::string key = scope_key("acme/chat-1");
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  seed_observations({{key,
                      {{"images_per_request", 5},
                       {"observed_at", unix_seconds() - 100},
                       {"source", "provider_http_400"}}}});
  start();
  auto listed = list();
  ASSERT_TRUE(listed) << text_of(listed);
  EXPECT_EQ(
      platform::to_compact(listed->at("image_policy_error")),
      R"({"code":"observed_image_limits_unavailable","message":"Saved endpoint image )"
      R"(observations could not be read; advertised and configured facts remain available"})");
  // The catalog's own write reloads the same section and fails; only the catalog says so.
  EXPECT_EQ((*listed)["catalog"]["persistence_error"],
            "Invalid persisted image-limit observations");
  // With the two error members removed or cleared, the rest is exactly the normal all view.
  Json rest = *listed;
  rest.erase("image_policy_error");
  rest["catalog"]["persistence_error"] = nullptr;
  EXPECT_EQ(platform::to_compact(rest),
            all_view(rest["catalog"]["last_attempt"].get<std::uint64_t>()));
}

// Each failure returns an ErrorReply whose status and error code come from its cause.
TEST_F(ModelList, FailuresComeBackAsErrorReplies) {
  {
    SCOPED_TRACE("a profile that does not exist");
    upstream_.add_rule(listing_rule(200, kListing));
    start();
    // An unknown connection profile named by the header is refused with 400.
    auto refused = list(ModelsView::kAll, {{"x-nvidia-connection-profile", "nobody"}});
    ASSERT_FALSE(refused) << text_of(refused);
    EXPECT_EQ(refused.error().status, 400u);
    EXPECT_EQ(refused.error().body["error"]["code"], "connection_config_error");
  }
  {
    SCOPED_TRACE("a registry broken after the start");
    // The registry file is read again when a list is built, so breaking it after start gives 503
    // configuration_error.
    std::ofstream(router_->state().config->registry_path()) << "{not json";
    auto refused = list();
    ASSERT_FALSE(refused) << text_of(refused);
    EXPECT_EQ(refused.error().status, 503u);
    EXPECT_EQ(refused.error().body["error"]["code"], "configuration_error");
    // Stopped here so the next block can build its own router.
    stop();
  }
  {
    SCOPED_TRACE("the provider failing its first listing");
    // After clearing, only the failing reply is left.
    upstream_.clear_rules();
    upstream_.add_rule(listing_rule(500, R"({"error":{"code":"upstream_down","message":"x"}})"));
    testing::TempDir other;
    // A fresh state directory means no saved catalog to fall back on. The provider's status and
    // error object pass through, with "error_details" added.
    DispatchRouter router(std::string(kRegistry), upstream_url(), other.str() + "/state");
    auto refused =
        build_model_list(router.state(), {}, ModelsView::kAll, platform::CancelToken::never());
    ASSERT_FALSE(refused) << text_of(refused);
    EXPECT_EQ(refused.error().status, 500u);
    EXPECT_EQ(platform::to_compact(refused.error().body["error"]),
              R"({"code":"upstream_down","message":"x"})");
    EXPECT_TRUE(refused.error().body["error_details"].is_object()) << text_of(refused);
  }
}

// The first run saves the catalog in the fixture's directory, and the restart reuses that
// directory. The failing refresh then serves the saved four entries as "stale", keeping the old
// "last_success". The error text is built from the HTTP status and the provider's error code.
TEST_F(ModelList, AfterARestartAFailedRefreshServesTheSavedCatalogStale) {
  upstream_.add_rule(listing_rule(200, kListing));
  start();
  auto first = list();
  ASSERT_TRUE(first) << text_of(first);
  const Json t = (*first)["catalog"]["last_success"];
  stop();

  upstream_.clear_rules();
  upstream_.add_rule(listing_rule(500, R"({"error":{"code":"upstream_down","message":"x"}})"));
  start();
  auto stale = list();
  ASSERT_TRUE(stale) << text_of(stale);
  const Json& summary = (*stale)["catalog"];
  EXPECT_EQ(member_or_null(summary, "status"), "stale");
  EXPECT_TRUE(platform::json_equal(member_or_null(summary, "last_success"), t));
  EXPECT_EQ(member_or_null(summary, "error"),
            "Provider catalog refresh failed: HTTP 500 (upstream_down)");
  EXPECT_EQ((*stale)["data"].size(), 4u);
}

// An OpenRouter listing is passed through without a "catalog" member. "owned_by" comes from the
// provider, and vision is false because the input modalities hold only text. The chat view keeps
// the same free entry.
TEST_F(ModelList, AnOpenRouterListHasNoCatalogView) {
  testing::ScopedEnv openrouter_key("OR_KEY", std::string("sk-or-list"));
  const std::string registry =
      R"({"requests_per_minute":30,"profiles":{"default":{"api_key_env":"NV_KEY"},)"
      R"("or":{"provider":"openrouter","api_key_env":"OR_KEY"}},)"
      R"("models":{"acme/chat-1":{"connection_profile":"default","kind":"chat"}}})";
  upstream_.add_rule(
      listing_rule(200, R"({"object":"list","data":[{"id":"acme/free-1","pricing":{"prompt":"0",)"
                        R"("completion":"0"},"architecture":{"input_modalities":["text"],)"
                        R"("output_modalities":["text"]}}]})"));
  start(registry);
  for (const ModelsView view : {ModelsView::kAll, ModelsView::kChat}) {
    SCOPED_TRACE(static_cast<int>(view));
    auto listed = list(view, {{"x-nvidia-connection-profile", "or"}});
    ASSERT_TRUE(listed) << text_of(listed);
    EXPECT_EQ(platform::to_compact(*listed),
              R"({"data":[{"created":0,"created_at":"1970-01-01T00:00:00Z",)"
              R"("display_name":"acme/free-1","id":"acme/free-1","object":"model",)"
              R"("owned_by":"openrouter","type":"model","vision":false}],)"
              R"("first_id":"acme/free-1","has_more":false,"last_id":"acme/free-1",)"
              R"("object":"list"})");
  }
}

// A client that cancels while waiting for the discovery lock gets a 503 "Cancelled" reply, not an
// image_policy_error.
TEST_F(ModelList, AClientGoneWhileObservationsAreLockedIsCancelledNotAPolicyError) {
  testing::ScopedEnv openrouter_key("OR_KEY", std::string("sk-or-list"));
  upstream_.add_rule(listing_rule(200, R"({"data":[{"id":"acme/free-1"}]})"));
  start(
      R"({"requests_per_minute":30,"profiles":{"or":{"provider":"openrouter","api_key_env":"OR_KEY"}},)"
      R"("active_profile":"or","models":{}})");
  // With the catalog cached, the next list waits only on the observation document's lock.
  ASSERT_TRUE(list());  // the catalog is now cached and needs no lock

  // Holding this lock blocks the pending list when it reads observations.
  auto held = router_->state().discovery->document.lock(platform::CancelToken::never());
  ASSERT_TRUE(held);
  const platform::CancelToken token;
  auto pending = std::async(std::launch::async, [&] { return list(ModelsView::kAll, {}, token); });
  // Cancelling before the list is queued on the lock would test a different path, so the test
  // waits until exactly one waiter is seen.
  ASSERT_TRUE(
      testing::eventually([&] { return router_->state().discovery->document.waiters() == 1; }));
  token.cancel();
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled) << text_of(cancelled);
  EXPECT_EQ(cancelled.error().status, 503u);
  EXPECT_EQ(cancelled.error().body["error"]["code"], "scheduler_unavailable");
  EXPECT_EQ(cancelled.error().body["error"]["message"], "Cancelled");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
