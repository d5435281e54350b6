#include "main/request/provider_catalog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "discovery/catalog_snapshots.hpp"
#include "main/state/router_state.hpp"
#include "platform/crypto.hpp"
#include "support/catalog_router.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using testing::CatalogRouter;
using testing::FakeUpstream;
using testing::parse_fixture;
using testing::read_text_file;
using testing::reply_rule;

constexpr std::string_view kCatalog = R"({"data":[{"id":"model-a"}],"object":"list"})";

const Json& block_of(const ServedCatalog& served) { return (*served.catalog)["tarnwick_catalog"]; }

std::string text_of(const std::expected<ServedCatalog, ErrorReply>& served) {
  return served ? served->to_json().dump() : served.error().body.dump();
}

// ---- Reuse, fallback and the slot per identity -------------------------------------------

TEST(ProviderCatalogCache, ReusedForSixtySecondsFromTheEndOfTheRefresh) {
  FakeUpstream upstream;
  upstream.add_rule(reply_rule(200, std::string(kCatalog)));
  CatalogRouter router(upstream);
  const std::uint64_t t0 = router.now();
  auto first = router.load("compat");
  ASSERT_TRUE(first) << text_of(first);
  EXPECT_EQ(first->status, CatalogStatus::kFresh);
  EXPECT_EQ(first->to_json()["tarnwick_catalog"]["status"], "fresh");
  EXPECT_EQ(upstream.requests().size(), 1u);

  router.clock.advance(59s);
  auto reused = router.load("compat");
  ASSERT_TRUE(reused) << text_of(reused);
  EXPECT_EQ(reused->status, CatalogStatus::kCached);
  const Json served = reused->to_json();
  EXPECT_EQ(served["tarnwick_catalog"]["status"], "cached");
  EXPECT_EQ(served["tarnwick_catalog"]["last_success"], t0);
  EXPECT_EQ(served["tarnwick_catalog"]["last_attempt"], t0);
  EXPECT_EQ(served["data"], first->to_json()["data"]);
  // Served from the stored object itself, which stays "fresh".
  EXPECT_EQ(reused->catalog, first->catalog);
  EXPECT_EQ(block_of(*reused)["status"], "fresh");
  EXPECT_EQ(upstream.requests().size(), 1u);

  router.clock.advance(1s);
  auto refreshed = router.load("compat");
  ASSERT_TRUE(refreshed) << text_of(refreshed);
  EXPECT_EQ(refreshed->status, CatalogStatus::kFresh);
  EXPECT_EQ(block_of(*refreshed)["last_success"], t0 + 60);
  EXPECT_EQ(upstream.requests().size(), 2u);
}

TEST(ProviderCatalogCache, FailedRefreshServesTheLastGoodCopyStaleForAMinute) {
  FakeUpstream upstream;
  upstream.add_rule(reply_rule(200, std::string(kCatalog), /*once=*/true));
  CatalogRouter router(upstream);
  const std::uint64_t t0 = router.now();
  ASSERT_TRUE(router.load("compat"));

  upstream.add_rule(reply_rule(200, "oops", /*once=*/true));
  router.clock.advance(5min);
  const std::uint64_t t1 = router.now();
  auto stale = router.load("compat");
  ASSERT_TRUE(stale) << text_of(stale);
  EXPECT_EQ(stale->status, CatalogStatus::kStale);
  const Json served = stale->to_json();
  EXPECT_TRUE(platform::json_equal(
      served["tarnwick_catalog"],
      Json{{"status", "stale"},
           {"last_success", t0},
           {"last_attempt", t1},
           {"error", "Provider catalog refresh failed: HTTP 502 (invalid_response)"}}))
      << served.dump();
  EXPECT_EQ(served["data"], parse_fixture(kCatalog)["data"]);

  router.clock.advance(10s);
  auto again = router.load("compat");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, CatalogStatus::kStale);
  EXPECT_TRUE(platform::json_equal(again->to_json(), served));
  EXPECT_EQ(upstream.requests().size(), 2u);

  // A provider error without a string code names none.
  upstream.add_rule(reply_rule(500, R"({"error":"down"})", /*once=*/true));
  router.clock.advance(60s);
  auto down = router.load("compat");
  ASSERT_TRUE(down) << text_of(down);
  EXPECT_EQ(block_of(*down)["error"], "Provider catalog refresh failed: HTTP 500 (catalog_error)");
  EXPECT_EQ(block_of(*down)["last_success"], t0);
  EXPECT_EQ(upstream.requests().size(), 3u);
}

TEST(ProviderCatalogCache, WithoutACopyTheFailureIsReturnedAndNothingIsKept) {
  FakeUpstream upstream;
  upstream.add_rule(reply_rule(404, R"({"error":{"code":"no_models","message":"gone"}})"));
  CatalogRouter router(upstream);
  for (const std::string_view profile : {"or", "compat"}) {
    SCOPED_TRACE(profile);
    const CatalogRefresh direct = router.fetch(profile);
    ASSERT_FALSE(direct.catalog);
    // Past OpenRouter's pacing gap, which runs on this clock too.
    router.clock.advance(5s);
    auto loaded = router.load(profile);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().status, 404u);
    // The reply of the refresh, unchanged (only the correlation differs between two refreshes).
    Json expected = direct.catalog.error().body;
    Json actual = loaded.error().body;
    expected["error_details"].erase("correlation_id");
    actual["error_details"].erase("correlation_id");
    EXPECT_TRUE(platform::json_equal(actual, expected)) << actual.dump();
  }
  // Nothing was stored, so the next call asks again at once.
  const std::size_t before = upstream.requests().size();
  ASSERT_FALSE(router.load("compat"));
  router.clock.advance(5s);
  ASSERT_FALSE(router.load("or"));
  EXPECT_EQ(upstream.requests().size(), before + 2);
}

TEST(ProviderCatalogCache, ConcurrentFirstCallsShareOneRefresh) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "refresh succeeds" : "refresh fails");
    FakeUpstream upstream;
    upstream.add_rule({{},
                       testing::Reply{succeeds ? 200 : 500,
                                      {},
                                      succeeds ? std::string(kCatalog) : R"({"error":"x"})",
                                      300ms}});
    CatalogRouter router(upstream);
    const config::ProfileConnection connection = router.connection("compat");
    auto first = std::async(std::launch::async, [&] { return router.load(connection); });
    ASSERT_TRUE(upstream.wait_for_requests(1, 20s));
    auto second = std::async(std::launch::async, [&] { return router.load(connection); });
    auto slot = router.state().catalogs.slot(connection.client_key, platform::CancelToken::never());
    ASSERT_TRUE(slot);
    EXPECT_TRUE(testing::eventually([&] { return (*slot)->entry.waiters() == 1; }));
    auto first_result = first.get();
    auto second_result = second.get();
    if (succeeds) {
      ASSERT_TRUE(first_result && second_result);
      EXPECT_EQ(first_result->status, CatalogStatus::kFresh);
      EXPECT_EQ(second_result->status, CatalogStatus::kCached);
      EXPECT_EQ(upstream.requests().size(), 1u);
    } else {
      ASSERT_FALSE(first_result);
      ASSERT_FALSE(second_result);
      EXPECT_EQ(first_result.error().status, 500u);
      EXPECT_EQ(second_result.error().status, 500u);
      EXPECT_EQ(upstream.requests().size(), 2u);
    }
  }
}

TEST(ProviderCatalogCache, EachCredentialOfAProfileHasItsOwnEntry) {
  FakeUpstream upstream;
  upstream.add_rule(reply_rule(200, std::string(kCatalog)));
  CatalogRouter router(upstream);
  const config::ProfileConnection first = router.connection("nv");
  std::optional<config::ProfileConnection> second;
  {
    testing::ScopedEnv changed("CATALOG_NV_KEY", std::string("nvapi-second-credential"));
    second = router.connection("nv");
  }
  ASSERT_NE(first.client_key, second->client_key);
  ASSERT_TRUE(router.load(first));
  ASSERT_TRUE(router.load(*second));
  EXPECT_EQ(upstream.requests().size(), 2u);

  router.clock.advance(30s);
  auto cached = router.load(*second);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, CatalogStatus::kCached);
  router.clock.advance(30s);
  ASSERT_TRUE(router.load(first));
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].headers.get("authorization"),
            "Bearer " + std::string(testing::kNvidiaCatalogKey));
  EXPECT_EQ(requests[1].headers.get("authorization"), "Bearer nvapi-second-credential");
  EXPECT_EQ(requests[2].headers.get("authorization"), requests[0].headers.get("authorization"));
}

TEST(ProviderCatalogCache, EvictingAProfileEmptiesOnlyItsOwnSlots) {
  FakeUpstream upstream;
  upstream.add_rule(reply_rule(200, std::string(kCatalog)));
  CatalogRouter router(upstream);
  ASSERT_TRUE(router.load("nv"));
  ASSERT_TRUE(router.load("nv-b"));
  ASSERT_TRUE(router.state().catalogs.evict_profile("nv", platform::CancelToken::never()));
  auto evicted = router.load("nv");
  auto kept = router.load("nv-b");
  ASSERT_TRUE(evicted && kept);
  EXPECT_EQ(evicted->status, CatalogStatus::kFresh);
  EXPECT_EQ(kept->status, CatalogStatus::kCached);
  EXPECT_EQ(upstream.requests().size(), 3u);
}

TEST(ProviderCatalogCache, ACallerThatGivesUpStoresNothing) {
  FakeUpstream upstream;
  upstream.add_rule(reply_rule(200, std::string(kCatalog), /*once=*/true));
  upstream.add_rule({{}, testing::Stall{}, /*once=*/true});
  upstream.add_rule(reply_rule(200, std::string(kCatalog)));
  CatalogRouter router(upstream);
  const config::ProfileConnection connection = router.connection("compat");
  ASSERT_TRUE(router.load(connection));
  router.clock.advance(60s);

  // Gone while the refresh stalls: had its failure been kept, the next call would be served
  // the old copy as stale without asking.
  platform::CancelToken token;
  auto abandoned = std::async(std::launch::async, [&] { return router.load(connection, token); });
  ASSERT_TRUE(upstream.wait_for_requests(2, 20s));
  // And one that gives up while waiting for the slot.
  platform::CancelToken waiting_token;
  auto waiting =
      std::async(std::launch::async, [&] { return router.load(connection, waiting_token); });
  auto slot = router.state().catalogs.slot(connection.client_key, platform::CancelToken::never());
  ASSERT_TRUE(slot);
  ASSERT_TRUE(testing::eventually([&] { return (*slot)->entry.waiters() == 1; }));
  waiting_token.cancel();
  EXPECT_FALSE(waiting.get());
  token.cancel();
  EXPECT_FALSE(abandoned.get());

  auto next = router.load(connection);
  ASSERT_TRUE(next) << text_of(next);
  EXPECT_EQ(next->status, CatalogStatus::kFresh);
  EXPECT_EQ(upstream.requests().size(), 3u);
}

// ---- NVIDIA catalogs in model-discovery.json ---------------------------------------------

TEST(CatalogPersistence, FreshNvidiaCatalogIsWrittenUnderItsSnapshotKey) {
  FakeUpstream upstream;
  upstream.add_rule(reply_rule(200, std::string(kCatalog)));
  CatalogRouter router(upstream);
  const config::ProfileConnection connection = router.connection("nv");
  auto served = router.load(connection);
  ASSERT_TRUE(served) << text_of(served);
  EXPECT_FALSE(block_of(*served).contains("persistence_error"));

  const std::string key = catalog_snapshot_key(router.state(), connection);
  EXPECT_EQ(key,
            platform::sha256_hex("catalog:" + upstream.url() + "/v1:" + connection.client_key));
  Json expected = parse_fixture(R"({"models":{},"observed_images":{},"pending":[],
                                    "status":"never_run"})");
  expected["catalogs"] = Json{{key, *served->catalog}};
  const std::string file = read_text_file(router.discovery_file());
  EXPECT_EQ(file, platform::to_pretty(expected));
  EXPECT_EQ(file.find(testing::kNvidiaCatalogKey), std::string::npos);

  // The key follows the router's upstream URL and the credential.
  router.state().upstream_url += "/other";
  EXPECT_NE(catalog_snapshot_key(router.state(), connection), key);
  router.state().upstream_url = upstream.url() + "/v1";
  testing::ScopedEnv changed("CATALOG_NV_KEY", std::string("nvapi-second-credential"));
  EXPECT_NE(catalog_snapshot_key(router.state(), router.connection("nv")), key);
}

TEST(CatalogPersistence, AfterARestartTheWrittenCatalogIsTheFallback) {
  struct Case {
    std::string name;
    std::string edit;  // JSON Pointer below the member, emptied to break it; "" keeps it
    bool served;
  };
  const std::vector<Case> cases = {
      {"usable", "", true},
      {"last_success not an integer", "/tarnwick_catalog/last_success", false},
      {"no data array", "/data", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream;
    upstream.add_rule(reply_rule(200, std::string(kCatalog), /*once=*/true));
    upstream.add_rule(reply_rule(500, R"({"error":{"code":"down","message":"x"}})"));
    testing::TempDir dir;
    const std::string state_dir = dir.str() + "/state";
    std::uint64_t written_at = 0;
    std::string key;
    {
      CatalogRouter first(upstream, state_dir);
      written_at = first.now();
      ASSERT_TRUE(first.load("nv"));
      key = catalog_snapshot_key(first.state(), first.connection("nv"));
      if (!c.edit.empty()) {
        Json document = parse_fixture(read_text_file(first.discovery_file()));
        Json& member = document["catalogs"][key];
        if (c.edit == "/data") {
          member.erase("data");
        } else {
          member[Json::json_pointer(c.edit)] = "x";
        }
        dir.write("state/model-discovery.json", document.dump());
      }
    }
    CatalogRouter restarted(upstream, state_dir);
    restarted.clock.advance(1h);
    auto served = restarted.load("nv");
    if (c.served) {
      ASSERT_TRUE(served) << text_of(served);
      EXPECT_EQ(served->status, CatalogStatus::kStale);
      EXPECT_EQ(block_of(*served)["last_success"], written_at);
      EXPECT_EQ(block_of(*served)["last_attempt"], restarted.now());
      EXPECT_EQ(block_of(*served)["error"], "Provider catalog refresh failed: HTTP 500 (down)");
    } else {
      ASSERT_FALSE(served) << text_of(served);
      EXPECT_EQ(served.error().status, 500u);
    }
  }
}

TEST(CatalogPersistence, TenThousandEntriesAreWrittenAndOneMoreIsRefused) {
  for (const std::size_t entries : {10000u, 10001u}) {
    SCOPED_TRACE(entries);
    Json catalog = Json{{"data", Json::array()}};
    for (std::size_t i = 0; i < entries; ++i) catalog["data"].push_back(Json{{"id", i}});
    FakeUpstream upstream;
    upstream.add_rule(reply_rule(200, catalog.dump()));
    CatalogRouter router(upstream);
    auto served = router.load("nv");
    ASSERT_TRUE(served);
    if (entries == 10000) {
      EXPECT_FALSE(block_of(*served).contains("persistence_error"));
      const Json file = parse_fixture(read_text_file(router.discovery_file()));
      EXPECT_EQ(file["catalogs"].front()["data"].size(), entries);
    } else {
      EXPECT_EQ(block_of(*served)["persistence_error"], "Invalid catalog snapshot");
      EXPECT_FALSE(std::filesystem::exists(router.discovery_file()));
    }
  }
}

TEST(CatalogPersistence, AFailedWriteIsReportedInTheCatalogAndKeptWithIt) {
  struct Case {
    std::string name;
    bool observations_in_memory;  // else: a directory where the lock file goes
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file gone while observations are held", true,
       "Cannot read persisted image-limit observations"},
      {"lock file cannot be opened", false, "Cannot lock catalog state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream;
    upstream.add_rule(reply_rule(200, std::string(kCatalog)));
    CatalogRouter router(upstream);
    if (c.observations_in_memory) {
      auto document = router.state().discovery->document.lock(platform::CancelToken::never());
      (**document)["observed_images"] =
          Json{{std::string(64, 'a'), Json{{"images_per_request", 1},
                                           {"observed_at", router.now()},
                                           {"source", "provider_http_400"}}}};
    } else {
      std::filesystem::create_directory(router.state_dir() + "/model-discovery.images.lock");
    }
    auto served = router.load("nv");
    ASSERT_TRUE(served) << text_of(served);
    EXPECT_EQ(served->status, CatalogStatus::kFresh);
    EXPECT_EQ(block_of(*served)["persistence_error"], c.error);
    EXPECT_FALSE(std::filesystem::exists(router.discovery_file()));

    router.clock.advance(30s);
    auto cached = router.load("nv");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->status, CatalogStatus::kCached);
    EXPECT_EQ(cached->to_json()["tarnwick_catalog"]["persistence_error"], c.error);
    EXPECT_EQ(upstream.requests().size(), 1u);
  }
}

TEST(CatalogPersistence, OnlyFreshNvidiaCatalogsOutsideHostedOperationAreWritten) {
  FakeUpstream upstream;
  upstream.add_rule(reply_rule(200, std::string(kCatalog), /*once=*/true));
  upstream.add_rule(reply_rule(200, "oops", /*once=*/true));
  upstream.add_rule(reply_rule(200, std::string(kCatalog)));
  CatalogRouter router(upstream);
  ASSERT_TRUE(router.load("nv"));
  const std::string written = read_text_file(router.discovery_file());

  // A stale copy keeps the file as it was.
  router.clock.advance(60s);
  auto stale = router.load("nv");
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->status, CatalogStatus::kStale);
  EXPECT_EQ(read_text_file(router.discovery_file()), written);

  for (const std::string_view profile : {"or", "compat", "gemini"}) {
    SCOPED_TRACE(profile);
    upstream.clear_rules();
    upstream.add_rule(
        reply_rule(200, profile == "gemini" ? R"({"models":[]})" : std::string(kCatalog)));
    auto fresh = router.load(profile);
    ASSERT_TRUE(fresh) << text_of(fresh);
    EXPECT_EQ(fresh->status, CatalogStatus::kFresh);
    EXPECT_EQ(read_text_file(router.discovery_file()), written);
  }

  upstream.clear_rules();
  upstream.add_rule(reply_rule(200, std::string(kCatalog)));
  router.state().hosted = HostedOperation{};
  auto hosted = router.load("nv-b");
  ASSERT_TRUE(hosted) << text_of(hosted);
  EXPECT_EQ(hosted->status, CatalogStatus::kFresh);
  EXPECT_EQ(read_text_file(router.discovery_file()), written);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
