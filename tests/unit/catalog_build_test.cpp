// The provider catalog build: profile choice, the live catalog through the router's own loader
// and cache, the index crawl, the card fetches and readings, the reference harvests, and what is
// noted as pending.
#include "discovery/catalog_build.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "main/request/discovery_refresh.hpp"
#include "main/state/router_state.hpp"
#include "support/catalog_router.hpp"
#include "support/docs_site.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"

namespace pellorin::discovery {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using testing::CatalogRouter;
using testing::chat_card;
using testing::FakeUpstream;
using testing::page_rule;
using testing::parse_fixture;
using testing::reference_page;

// Builds a list body with one object per id, keeping duplicates and order.
std::string model_list(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const std::string& id : ids) data.push_back({{"id", id}});
  return Json{{"data", data}, {"object", "list"}}.dump();
}

// A router with the catalog profiles ("nv" is the NVIDIA profile the build picks), its model list
// on `upstream`, and documentation and API reference both on `docs`.
struct BuildRun {
  // Every /v1/models request to this upstream gets the given ids, whichever build or load asks.
  explicit BuildRun(const std::vector<std::string>& live_ids) {
    upstream.add_rule({{.path = "/v1/models"}, testing::Reply{.body = model_list(live_ids)}});
  }

  // With no load given, the router's own discovery loader over its registry snapshot and clock is
  // used. Docs and the API reference share one address, and the memory budget stays null unless a
  // test installs one.
  std::expected<DiscoveredCatalog, std::string> build(LoadCatalog load = {}) {
    return build_provider_catalog(CatalogBuildInputs{
        .registry = router.router().snapshot(),
        .clients = *router.state().clients,
        .docs_url = docs_url,
        .openapi_url = docs_url,
        .clock = router.clock,
        .cancel = cancel,
        .load_catalog = load ? std::move(load)
                             : main::discovery_catalog_loader(
                                   router.state(), router.router().snapshot(), router.clock),
        .evict_catalog =
            [this](std::string_view profile, const platform::CancelToken& token) {
              // Removes the profile from the router's shared catalogs under the token it is given.
              return router.state().catalogs.evict_profile(profile, token);
            },
        .memory_budget = budget,
    });
  }

  // Counts how many catalogue fetches reached the upstream, which tells a fresh fetch from a cache
  // hit.
  std::size_t model_list_gets() const {
    const auto requests = upstream.requests();
    return std::ranges::count_if(requests, [](const auto& r) { return r.path == "/v1/models"; });
  }

  FakeUpstream upstream;
  FakeUpstream docs;
  // Declared after upstream because it is built from it, and members initialize in declaration
  // order.
  CatalogRouter router{upstream};
  std::string docs_url = docs.url() + "/";
  platform::CancelToken cancel;
  platform::MemoryBudgetPtr budget;
};

Json id_item(std::string_view id, std::string_view reason) {
  return Json{{"id", id}, {"reason", reason}};
}

// ---- The whole build
// ------------------------------------------------------------------------------

constexpr std::string_view kCoderCard = R"(---
canonical: https://build.nvidia.com/acme/coder-49b-v1.5
---
## Specifications
- **Input:** Text, Image
- **Output:** Text
- **Maximum Output Tokens:** 16,384

## Prototype
curl https://integrate.api.nvidia.com/v1/chat/completions \
  -d '{"model": "acme/coder-49b-v1.5"}'
)";

// The index spans two pages, the second named only in plain text. Page one also carries links the
// crawl must reject, page two adds a missing card and a canonical-only one, and the same acme/twin
// card is served at three paths. Only the coder card has a reference page.
struct FixtureSite {
  explicit FixtureSite(BuildRun& run) {
    FakeUpstream& docs = run.docs;
    docs.add_rule(page_rule("/models.md",
                            "[c](/acme/coder-49b-v1.5.md) [e](/acme/embed-1.md) [t](/acme/twin.md)"
                            " [a](../x.md) [b](/x.md?y) [h](https://h/y.md) [u](/UPPER.MD)"
                            " next: /models.md?page=2"));
    docs.add_rule(page_rule("/models.md?page=2",
                            "[t2](/other/twin.md) [c](/acme/canon-only.md) [m](/acme/missing.md)"
                            " [t3](/third/twin.md)"));
    docs.add_rule(page_rule("/acme/coder-49b-v1.5.md", std::string(kCoderCard)));
    docs.add_rule(page_rule("/acme/embed-1.md",
                            "---\ncanonical: https://build.nvidia.com/acme/embed-1\n---\n"
                            "## Description\nA text embedding model.\n"));
    docs.add_rule(page_rule("/acme/twin.md", chat_card("acme/twin")));
    docs.add_rule(page_rule("/other/twin.md", chat_card("acme/twin")));
    docs.add_rule(page_rule("/third/twin.md", chat_card("acme/twin")));
    docs.add_rule(page_rule("/acme/canon-only.md",
                            "---\ncanonical: https://build.nvidia.com/acme/canon-only\n---\n" +
                                std::string(testing::kChatCardDetails)));
    docs.add_rule(page_rule("/nim/reference/acme-coder-49b-v1-5-infer",
                            reference_page("acme/coder-49b-v1.5")));
  }
};

// acme/twin appears twice and acme/unlisted has no index link, so only a derived path can reach
// its card.
const std::vector<std::string> kLiveIds = {"acme/coder-49b-v1.5", "acme/embed-1",  "acme/twin",
                                           "acme/canon-only",     "acme/unlisted", "acme/twin"};

TEST(ProviderCatalogBuild, FixtureSiteGivesTheDocumentedModelEntriesAndPendingItems) {
  BuildRun run(kLiveIds);
  FixtureSite site(run);
  const std::uint64_t now = run.router.now();
  auto built = run.build();
  ASSERT_TRUE(built) << built.error();

  // Six live ids with one duplicate count as five.
  EXPECT_EQ(built->catalog_count, 5u);
  // Only the coder model has one card with a chat prototype, so it alone is documented.
  ASSERT_EQ(built->documented.size(), 1u);
  const DocumentedModel& coder = built->documented.front();
  EXPECT_EQ(coder.id, "acme/coder-49b-v1.5");
  const std::string card_url = run.docs.url() + "/acme/coder-49b-v1.5.md";
  const std::string reference_url = run.docs.url() + "/nim/reference/acme-coder-49b-v1-5-infer";
  ASSERT_EQ(coder.support.size(), 2u);
  EXPECT_EQ(coder.support[0]["url"], card_url);
  EXPECT_EQ(coder.support[0]["canonical_only"], false);
  EXPECT_EQ(coder.support[0]["retrieved_at"], now);
  EXPECT_EQ(coder.support[1]["url"], reference_url);
  EXPECT_EQ(coder.entry["contract_sources"], Json::array({card_url, reference_url}));
  EXPECT_EQ(coder.entry["output"], 4096);  // the reference's ceiling replaces the card's
  EXPECT_EQ(coder.entry["checked_at"], now);

  std::vector<std::string> entry_kinds;
  // Entries come out in id order; acme/unlisted, whose derived card is absent, has none, and only
  // embed-1 is given a kind other than unknown.
  for (const auto& [id, entry] : built->catalog_entries) {
    entry_kinds.push_back(id + "=" + entry["kind"].get<std::string>());
  }
  EXPECT_EQ(entry_kinds,
            (std::vector<std::string>{"acme/canon-only=unknown", "acme/coder-49b-v1.5=unknown",
                                      "acme/embed-1=embedding", "acme/twin=unknown"}));

  const std::string missing_url = run.docs.url() + "/acme/missing.md";
  const Json missing = {{"reason", "Official documentation HTTP 404: " + missing_url},
                        {"source", missing_url}};
  const Json ambiguous = id_item("acme/twin", kAmbiguousModelReason);
  ASSERT_EQ(built->pending.size(), 6u) << built->pending.dump();
  // The first two follow the order in which the fetches completed.
  const std::vector<Json> first_two = {built->pending[0], built->pending[1]};
  EXPECT_TRUE(std::ranges::count(first_two, missing) == 1 &&
              std::ranges::count(first_two, ambiguous) == 1)
      << built->pending.dump();
  // After the two fetch results, items follow a fixed order: canon-only twice, first as
  // canonical-only and then as lacking a chat prototype, then twin, then unlisted.
  EXPECT_EQ(built->pending[2], id_item("acme/canon-only", kCanonicalOnlyReason));
  EXPECT_EQ(built->pending[3], id_item("acme/canon-only", kNoChatPrototypeReason));
  EXPECT_EQ(built->pending[4], id_item("acme/twin", kNoChatPrototypeReason));
  EXPECT_EQ(built->pending[5], id_item("acme/unlisted", kNoChatPrototypeReason));

  // Card URLs join the base and the path as text; the derived path of the unlisted id is asked
  // for, and the bad links are not.
  std::vector<std::string> targets;
  for (const auto& request : run.docs.requests()) targets.push_back(request.target);
  // This derived path's 404 adds nothing to pending, unlike the 404 of the linked
  // /acme/missing.md.
  EXPECT_NE(std::ranges::find(targets, "/acme/unlisted.md"), targets.end());
  for (const char* bad : {"/x.md", "/UPPER.MD", "/../x.md"}) {
    EXPECT_EQ(std::ranges::find(targets, bad), targets.end()) << bad;
  }
}

TEST(ProviderCatalogBuild, TheMinimalSiteDocumentsItsModelWithNothingPending) {
  BuildRun run({std::string(testing::kMinimalSiteModel)});
  testing::add_minimal_docs_site(run.docs);
  auto built = run.build();
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->catalog_count, 1u);
  ASSERT_EQ(built->documented.size(), 1u);
  EXPECT_EQ(built->documented.front().id, testing::kMinimalSiteModel);
  EXPECT_EQ(built->documented.front().support.size(), 2u);  // the card and the reference
  // A complete site leaves pending as an empty array, not null.
  EXPECT_EQ(built->pending, Json::array());
}

TEST(ProviderCatalogBuild, ADerivedPathFailingOtherThanMissingIsPending) {
  BuildRun run(kLiveIds);
  // A 500 for the derived path is noted with its status and address, unlike the silent 404 in the
  // fixture test.
  run.docs.add_rule({{.target = "/acme/unlisted.md"}, testing::Reply{.status = 500}});
  FixtureSite site(run);
  auto built = run.build();
  ASSERT_TRUE(built) << built.error();
  const std::string url = run.docs.url() + "/acme/unlisted.md";
  const Json failed = {{"reason", "Official documentation HTTP 500: " + url}, {"source", url}};
  EXPECT_EQ(std::ranges::count(built->pending, failed), 1) << built->pending.dump();
}

TEST(ProviderCatalogBuild, AModelWithoutAReferencePageStaysDocumentedAndIsNoted) {
  // Canonical only, but its prototype calls the hosted chat API through a client library.
  BuildRun run({"acme/py"});
  run.docs.add_rule(page_rule("/models.md", "[p](/acme/py.md)"));
  run.docs.add_rule(page_rule(
      "/acme/py.md",
      "---\ncanonical: https://build.nvidia.com/acme/py\n---\n" +
          std::string(testing::kChatCardDetails) +
          "## Prototype\nclient = OpenAI(base_url=\"https://integrate.api.nvidia.com/v1\")\n"
          "client.chat.completions.create(model=\"acme/py\")\n"));
  auto built = run.build();
  ASSERT_TRUE(built) << built.error();
  ASSERT_EQ(built->documented.size(), 1u);
  // The card is the only support source, and kReferenceUnavailableReason is the only pending item,
  // so the missing reference notes the model but does not drop it.
  EXPECT_EQ(built->documented.front().support.size(), 1u);
  EXPECT_EQ(built->documented.front().support[0]["canonical_only"], true);
  EXPECT_EQ(built->pending, Json::array({id_item("acme/py", kReferenceUnavailableReason)}));
}

TEST(ProviderCatalogBuild, EmptyLiveCatalogNotesOnlyFailedFetches) {
  BuildRun run({});
  FixtureSite site(run);
  auto built = run.build();
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->catalog_count, 0u);
  EXPECT_TRUE(built->documented.empty());
  EXPECT_TRUE(built->catalog_entries.empty());
  const std::string missing_url = run.docs.url() + "/acme/missing.md";
  // With no live ids the index and cards are still fetched, so only the 404 of the linked missing
  // card is noted.
  EXPECT_EQ(built->pending,
            Json::array({{{"reason", "Official documentation HTTP 404: " + missing_url},
                          {"source", missing_url}}}));
}

TEST(ProviderCatalogBuild, ACatalogCachedMomentsAgoIsFetchedAgain) {
  BuildRun run(kLiveIds);
  FixtureSite site(run);
  // Loading "nv" directly fills the router's catalog cache with one fetch.
  ASSERT_TRUE(run.router.load("nv"));
  EXPECT_EQ(run.model_list_gets(), 1u);
  // Ten seconds on, the build still fetches again rather than reuse that cached catalogue.
  run.router.clock.advance(10s);
  ASSERT_TRUE(run.build());
  EXPECT_EQ(run.model_list_gets(), 2u);
}

// ---- Failures
// -------------------------------------------------------------------------------------

TEST(ProviderCatalogBuild, ProfileChoice) {
  struct Case {
    std::string registry;
    std::expected<std::string, std::string> chosen;
  };
  // An active_profile is taken when its provider is NVIDIA or absent; otherwise a profile marked
  // NVIDIA is chosen over ones with no provider, and an empty or array profiles field counts as
  // none.
  const std::vector<Case> cases = {
      {R"({})", std::unexpected("No connection profiles configured")},
      {R"({"profiles": []})", std::unexpected("No connection profiles configured")},
      {R"({"profiles": {"or": {"provider": "openrouter"}}})",
       std::unexpected("No NVIDIA connection profile configured")},
      {R"({"active_profile": "or", "profiles": {"or": {"provider": "openrouter"},
           "a": {}, "default": {"provider": "nvidia"}}})",
       "default"},
      {R"({"active_profile": "b", "profiles": {"b": {}, "default": {}}})", "b"},
      {R"({"profiles": {"c": {}, "b": {"provider": "nvidia"}, "a": {"provider": "other"}}})", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_nvidia_profile(parse_fixture(c.registry)), c.chosen) << c.registry;
  }
}

TEST(ProviderCatalogBuild, CatalogLoadFailures) {
  struct Case {
    std::expected<LoadedCatalog, main::ErrorReply> loaded;
    std::string error;
  };
  const auto catalog = std::make_shared<const Json>(parse_fixture(R"({"data": [{"id": "a/b"}]})"));
  // A stale catalogue is refused; an error's string message passes through, a non-string or absent
  // one gives the generic text, and no documentation is requested in any case.
  const std::vector<Case> cases = {
      {LoadedCatalog{catalog, "stale"},
       "Provider catalog refresh failed; the previous catalog is retained as stale"},
      {std::unexpected(main::ErrorReply{502, parse_fixture(R"({"error": {"message": "boom"}})")}),
       "boom"},
      {std::unexpected(main::ErrorReply{502, parse_fixture(R"({"error": {"message": 7}})")}),
       "Provider model catalog failed"},
      {std::unexpected(main::ErrorReply{502, parse_fixture(R"({})")}),
       "Provider model catalog failed"},
  };
  for (const Case& c : cases) {
    BuildRun run({});
    // The loader ignores its arguments and returns the case's result.
    auto built = run.build([&](const auto&, const auto&) { return c.loaded; });
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.error);
    EXPECT_TRUE(run.docs.requests().empty());
  }
}

TEST(ProviderCatalogBuild, IndexCrawlFailures) {
  {
    BuildRun run({});
    // The index fetch is refused, and the error names the full index address.
    run.docs_url = FakeUpstream::refused_url();
    auto built = run.build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "Cannot fetch official documentation: " + run.docs_url + "/models.md");
  }
  {
    BuildRun run({});
    run.docs.add_rule(page_rule("/models.md", "no links at all"));
    EXPECT_EQ(run.build().error(), "Official model documentation catalog contains no model links");
  }
  {
    // Every page links the next: the crawl stops at page 100.
    BuildRun run({});
    run.docs.add_rule(page_rule("/models.md", "[a](/a/b.md) /models.md?page=2"));
    for (int page = 2; page <= 101; ++page) {
      run.docs.add_rule(page_rule("/models.md?page=" + std::to_string(page),
                                  "/models.md?page=" + std::to_string(page + 1)));
    }
    EXPECT_EQ(run.build().error(), "Official model catalog pagination exceeds 100 pages");
    // The index plus pages 2 to 100 make 100 requests, so page 101 is never asked for and the
    // linked card is never read.
    EXPECT_EQ(run.docs.requests().size(), 100u);
  }
  {
    // An index page of 100,000 links, good and bad: one card path, read once.
    BuildRun run({});
    std::string index;
    // Duplicates collapse before fetching, so the docs see exactly the index and /a/b.md.
    for (int i = 0; i < 50'000; ++i) index += "[a](/a/b.md) [x](../x.md) ";
    run.docs.add_rule(page_rule("/models.md", index));
    auto built = run.build();
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->pending.size(), 1u);  // /a/b.md is missing
    EXPECT_EQ(run.docs.requests().size(), 2u);
  }
  {
    // "page=20" also mentions "page=2".
    BuildRun run({});
    run.docs.add_rule(page_rule("/models.md", "see /models.md?page=20"));
    // Page 2 is fetched and its card read, although the index only names page 20.
    run.docs.add_rule(page_rule("/models.md?page=2", "[a](/a/b.md)"));
    auto built = run.build();
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->pending.size(), 1u);  // /a/b.md is missing
  }
}

// ---- Concurrency
// ----------------------------------------------------------------------------------

// The most requests open at once at `site` among those whose target starts with `prefix`, each
// open from its arrival for `reply_delay`.
std::size_t most_open_at_once(const FakeUpstream& site, std::string_view prefix,
                              std::chrono::milliseconds reply_delay) {
  // Each request adds +1 at arrival and −1 one reply_delay later; sweeping the sorted events gives
  // the peak count.
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> events;
  for (const auto& request : site.requests()) {
    if (!request.target.starts_with(prefix)) continue;
    events.push_back({request.arrival, 1});
    events.push_back({request.arrival + reply_delay, -1});
  }
  std::ranges::sort(events);  // an end sorts before a start at the same moment
  int open = 0;
  int most = 0;
  for (const auto& [at, change] : events) most = std::max(most, open += change);
  return static_cast<std::size_t>(most);
}

TEST(ProviderCatalogBuild, AtMostFourCardFetchesAndFourHarvestsInFlight) {
  std::vector<std::string> ids;
  std::string index;
  for (int i = 0; i < 10; ++i) ids.push_back("acme/m" + std::to_string(i));
  BuildRun run(ids);
  for (const std::string& id : ids) {
    // substr(5) drops "acme/", so "acme/m3" is served at "/cards/m3.md".
    const std::string path = "/cards/" + id.substr(5) + ".md";
    index += "[x](" + path + ") ";
    // Each card and reference replies after 200 ms, long enough for fetches to overlap wherever
    // the build lets them.
    run.docs.add_rule(page_rule(path, chat_card(id), 200ms));
    run.docs.add_rule(
        page_rule("/nim/reference/acme-" + id.substr(5) + "-infer", reference_page(id), 200ms));
  }
  run.docs.add_rule(page_rule("/models.md", index));
  auto built = run.build();
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->documented.size(), 10u);
  for (const DocumentedModel& model : built->documented) EXPECT_EQ(model.support.size(), 2u);
  // A peak of exactly four shows the limit is reached and never passed, for cards and reference
  // harvests alike.
  EXPECT_EQ(most_open_at_once(run.docs, "/cards/", 200ms), 4u);
  EXPECT_EQ(most_open_at_once(run.docs, "/nim/", 200ms), 4u);
}

TEST(ProviderCatalogBuild, FiringTheTokenDuringTheFetchesReturnsPromptly) {
  BuildRun run({});  // no derived card path: the cards are all the index's
  std::string index;
  for (int i = 0; i < 10; ++i) index += "[x](/cards/" + std::to_string(i) + ".md) ";
  run.docs.add_rule(page_rule("/models.md", index));
  // Card fetches never reply, so only cancellation can end the build.
  run.docs.add_rule({{.path_prefix = "/cards/"}, testing::Stall{}});
  std::chrono::steady_clock::time_point fired_at;
  std::jthread firing([&] {
    // Fires once the index and four stalled cards have arrived, waiting at most five seconds.
    run.docs.wait_for_requests(5, 5s);  // the index and four cards
    fired_at = std::chrono::steady_clock::now();
    run.cancel.cancel();
  });
  auto built = run.build();
  const auto returned_at = std::chrono::steady_clock::now();
  firing.join();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), platform::kCancelledError);
  EXPECT_LT(returned_at - fired_at, 1s);
  std::vector<std::string> targets;
  for (const auto& request : run.docs.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets.size(), 5u) << ::testing::PrintToString(targets);  // no card started after
}

// A card's text is drawn from the memory budget while it is fetched and read, and let go once
// read: a budget that holds a few cards at a time reads many more than it could hold at once,
// and a card the budget cannot hold is pending with its address.
TEST(ProviderCatalogBuild, CardTextsAreHeldInTheBudgetOnlyWhileTheyAreRead) {
  // Sixteen cards, each padded by 256 KiB of spaces.
  constexpr std::size_t kCards = 16;
  constexpr std::size_t kPadding = 256 * 1024;
  std::vector<std::string> ids;
  std::string index;
  for (std::size_t i = 0; i < kCards; ++i) {
    ids.push_back("acme/model-" + std::to_string(i));
    index += "[m](/" + ids.back() + ".md) ";
  }
  // 9 × 256 KiB = 2,359,296 bytes, one padding more than the eight texts that four fetches may
  // need; half a padding cannot hold a single card, so nothing is documented.
  struct Case {
    std::size_t budget;
    std::size_t documented;
  } cases[] = {
      // Four fetches in flight, each buffer at most twice its text: 8 texts' worth, half of all.
      {9 * kPadding, kCards},
      {kPadding / 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    BuildRun run(ids);
    run.docs.add_rule(page_rule("/models.md", index));
    for (const std::string& id : ids) {
      run.docs.add_rule(page_rule("/" + id + ".md", chat_card(id) + std::string(kPadding, ' ')));
    }
    // A fresh budget for each case caps the bytes that all card texts may hold together.
    run.budget = std::make_shared<platform::MemoryBudget>(c.budget);
    auto built = run.build();
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->documented.size(), c.documented);
    // The budget drains to zero in both cases, so every card's charge is released once read or
    // refused.
    EXPECT_EQ(run.budget->in_use(), 0u);
    if (c.documented == 0) {
      // The first id's card stands for all of them: it must be pending once, with the budget
      // reason and its address.
      const std::string url = run.docs.url() + "/" + ids.front() + ".md";
      const Json refused = {
          {"reason", "Official document exceeds the router's memory budget: " + url},
          {"source", url}};
      EXPECT_EQ(std::ranges::count(built->pending, refused), 1) << built->pending.dump();
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::discovery
