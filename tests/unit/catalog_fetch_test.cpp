/*
 * Tests that a provider model catalog is fetched, normalised and stamped, or turned into an error
 * reply, using a FakeUpstream that answers with canned replies and records each request. The first
 * group goes through CatalogRouter: each test builds a fresh upstream and a router over it, then
 * calls fetch or load, or passes the router's state, view and connection to
 * fetch_provider_catalog. It checks the resulting catalog or ErrorReply, the recorded attempt
 * outcome and the requests the upstream saw. The second group calls normalize_catalog_body and
 * is_free_text_openrouter_model directly, with no upstream.
 */
#include "main/request/catalog_fetch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/catalog_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::CatalogRouter;
using testing::FakeUpstream;
using testing::parse_fixture;
using testing::reply_rule;

// Builds the status block a successful fetch must attach: no error, and the attempt and success
// times both at `at`, which the tests take from router.now().
Json fresh_block(std::uint64_t at) {
  return Json{{"error", nullptr}, {"last_attempt", at}, {"last_success", at}, {"status", "fresh"}};
}

// Renders whichever side the refresh holds, the catalog or the error body, so a failed assertion
// shows what actually came back.
std::string text_of(const CatalogRefresh& refresh) {
  return platform::to_compact(refresh.catalog ? *refresh.catalog : refresh.catalog.error().body);
}

// ---- One refresh against the fake provider ---------------------------------------------------

// A catalog of `size` bytes: an empty data array padded with white space.
std::string padded_catalog(std::size_t size) {
  // The prefix is 10 bytes, so resize pads with spaces up to size - 1 and the closing brace makes
  // exactly `size` bytes. For example, 12 gives the prefix, one space and "}". A size below 11
  // would cut into the prefix.
  std::string body = R"({"data":[])";
  body.resize(size - 1, ' ');
  return body + "}";
}

// Each row is one canned reply for one profile. Any status block already in the reply is replaced
// by a fresh one. Gemini "models" entries become "data" entries with ids taken from their names. A
// wrong shape ends as outcome "failed", and an unparseable or oversized body ends as "canceled",
// both with status 502.
TEST(CatalogFetch, RepliesBecomeFreshCatalogsOrTheFailuresTheyStandFor) {
  struct Case {
    std::string_view profile;
    int status;
    std::string body;
    // Either the catalog without its block...
    std::optional<std::string> catalog;
    // ...or the failure.
    unsigned error_status = 0;
    std::string error_code;
    std::string error_message;
    std::string outcome;
  };
  // The size rows sit on the boundary: 64 << 20 is 67,108,864 bytes and is accepted, while
  // 67,108,865 is rejected as an invalid catalog.
  const std::vector<Case> cases = {
      {"nv", 200, R"({"object":"list","data":[]})", R"({"data":[],"object":"list"})", 0, "", "",
       "success"},
      {"nv", 200, R"({"data":[{"id":"a"}],"tarnwick_catalog":{"status":"stale","x":1}})",
       R"({"data":[{"id":"a"}]})", 0, "", "", "success"},
      {"nv", 200, R"([{"id":"a"}])", std::nullopt, 502, "invalid_response",
       "Provider model catalog has no data array", "failed"},
      {"nv", 200, R"({"data":{}})", std::nullopt, 502, "invalid_response",
       "Provider model catalog has no data array", "failed"},
      {"nv", 200, "not json", std::nullopt, 502, "invalid_response",
       "Invalid provider model catalog", "canceled"},
      {"gemini", 200,
       R"({"models":[{"name":"models/gemini-2.5-pro","displayName":"G"},{"version":"1"},)"
       R"({"name":"models/models/x"}],"nextPageToken":"t"})",
       R"({"data":[{"id":"gemini-2.5-pro","object":"model","owned_by":"compatible"},)"
       R"({"id":"","object":"model","owned_by":"compatible"},)"
       R"({"id":"x","object":"model","owned_by":"compatible"}]})",
       0, "", "", "success"},
      {"gemini", 200, R"({"data":[]})", std::nullopt, 502, "invalid_response",
       "Gemini catalog has no models array", "canceled"},
      // Every entry filtered out is still a catalog.
      {"or", 200, R"({"data":[{"id":"paid","pricing":{"prompt":"1","completion":"0"}}]})",
       R"({"data":[]})", 0, "", "", "success"},
      // A body of up to 64 MiB is read; one byte more is not.
      {"nv", 200, padded_catalog(std::size_t{64} << 20), R"({"data":[]})", 0, "", "", "success"},
      {"nv", 200, padded_catalog((std::size_t{64} << 20) + 1), std::nullopt, 502,
       "invalid_response", "Invalid provider model catalog", "canceled"},
  };
  for (const Case& c : cases) {
    // Only the first 80 bytes of the body go into the trace, plus its size, because two bodies are
    // 64 MiB.
    SCOPED_TRACE(std::string(c.profile) + " " + c.body.substr(0, 80) + " (" +
                 std::to_string(c.body.size()) + " bytes)");
    // A new upstream and router for each case keep requests and recorded outcomes from one case
    // out of the next.
    FakeUpstream upstream;
    upstream.add_rule(reply_rule(c.status, c.body));
    CatalogRouter router(upstream);
    const CatalogRefresh refresh = router.fetch(c.profile);
    EXPECT_EQ(refresh.started_at, router.now());
    if (c.catalog) {
      ASSERT_TRUE(refresh.catalog) << text_of(refresh);
      Json expected = parse_fixture(*c.catalog);
      // The expected catalog is the fixture with a fresh block stamped at router.now(). So the
      // stale block with "x":1 in the second row must be dropped, not merged.
      expected["tarnwick_catalog"] = fresh_block(router.now());
      EXPECT_TRUE(platform::json_equal(*refresh.catalog, expected)) << text_of(refresh);
    } else {
      ASSERT_FALSE(refresh.catalog) << text_of(refresh);
      EXPECT_EQ(refresh.catalog.error().status, c.error_status);
      EXPECT_EQ(refresh.catalog.error().body["error"]["code"], c.error_code);
      EXPECT_EQ(refresh.catalog.error().body["error"]["message"], c.error_message);
    }
    // Each fetch records exactly one outcome, whether it succeeded or failed.
    EXPECT_EQ(router.attempt_outcomes(1), std::vector<std::string>{c.outcome});
  }
}

// A non-2xx reply keeps the provider's HTTP status and its "error" object, adds error_details with
// code provider_http_error and the status, and replaces the credential text in messages with
// "[redacted]". The serialised body must not contain kCompatibleCatalogKey anywhere.
TEST(CatalogFetch, ProviderErrorIsRelayedWithTheCredentialRedacted) {
  struct Case {
    std::string_view profile;
    int status;
    std::string body;
    Json error;  // the relayed "error"
  };
  const std::vector<Case> cases = {
      {"nv", 404, R"({"error":{"code":"no_models","message":"gone"}})",
       Json{{"code", "no_models"}, {"message", "gone"}}},
      {"compat", 400, R"({"error":{"message":"bad key sk-test-1"}})",
       Json{{"message", "bad key [redacted]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeUpstream upstream;
    upstream.add_rule(reply_rule(c.status, c.body));
    CatalogRouter router(upstream);
    const CatalogRefresh refresh = router.fetch(c.profile);
    ASSERT_FALSE(refresh.catalog);
    const ErrorReply& failure = refresh.catalog.error();
    // Case.status is int because error_details.http_status is compared as a JSON number, while
    // ErrorReply.status is unsigned.
    EXPECT_EQ(failure.status, static_cast<unsigned>(c.status));
    EXPECT_TRUE(platform::json_equal(failure.body["error"], c.error)) << failure.body.dump();
    EXPECT_EQ(failure.body["error_details"]["code"], "provider_http_error");
    EXPECT_EQ(failure.body["error_details"]["http_status"], c.status);
    EXPECT_EQ(failure.body.dump().find(testing::kCompatibleCatalogKey), std::string::npos);
    EXPECT_EQ(router.attempt_outcomes(1), std::vector<std::string>{"failed"});
  }
}

// Four compatible profiles must each reach the same target, /v1/models, with method GET and an
// empty body. One shared upstream rule serves them all.
TEST(CatalogFetch, ModelsPathIsJoinedToTheBaseAndSentAsABodilessGet) {
  FakeUpstream upstream;
  upstream.add_rule(reply_rule(200, R"({"data":[{"id":"remote"}]})"));
  CatalogRouter router(upstream);
  for (const std::string_view profile : {"compat-slash", "compat-bare", "compat", "compat-seven"}) {
    SCOPED_TRACE(profile);
    auto served = router.load(profile);
    ASSERT_TRUE(served) << served.error().body.dump();
    EXPECT_EQ(served->status, CatalogStatus::kFresh);
  }
  const auto requests = upstream.requests();
  // Exactly four requests means one per load, with no retry or extra call.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_EQ(request.body, "");
  }

  // An empty models path asks nobody: the configured list, built against an empty catalog (in
  // which no model or role of this registry resolves), without a status block.
  auto local = router.load("local");
  ASSERT_TRUE(local);
  // The local catalog carries no status at all, not even a fresh one.
  EXPECT_FALSE(local->status);
  EXPECT_TRUE(
      platform::json_equal(local->to_json(), Json{{"data", Json::array()}, {"object", "list"}}))
      << local->to_json().dump();
  // The request count is still 4, which shows the local load sent nothing upstream.
  EXPECT_EQ(upstream.requests().size(), 4u);
}

// The path goes upstream as the profile wrote it, whatever other route its text resembles.
TEST(CatalogFetch, AModelsPathThatLooksLikeAnotherRouteIsStillTheModelsPath) {
  FakeUpstream upstream;
  upstream.add_rule(reply_rule(200, R"({"data":[{"id":"remote"}]})"));
  CatalogRouter router(upstream);
  for (const std::string_view profile : {"compat", "nv"}) {
    SCOPED_TRACE(profile);
    // The path argument is passed here directly. It must be appended under /v1/ verbatim and still
    // sent as a plain GET, for both the compat and nv profiles.
    const CatalogRefresh refresh = fetch_provider_catalog(
        router.state(), router.router().snapshot().view, router.connection(profile),
        "media-poll/abc", platform::CancelToken::never(), router.clock);
    EXPECT_TRUE(refresh.catalog) << text_of(refresh);
    const auto requests = upstream.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, "/v1/media-poll/abc");
  }
}

// ---- Normalisation -----------------------------------------------------------------------

TEST(CatalogNormalisation, BadBodiesGiveTheirFaultsAndOddEntriesPassThrough) {
  FakeUpstream upstream;
  CatalogRouter router(upstream);
  const config::ProfileConnection nvidia = router.connection("nv");
  const config::ProfileConnection openrouter = router.connection("or");
  const config::ProfileConnection gemini = router.connection("gemini");
  // Two hundred levels of nested arrays, which the parser must reject as not JSON rather than
  // accept.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // One mebibyte of '0' characters. With a trailing "x" it is not a number, so that entry is
  // dropped. Without one, the final check expects it to count as zero.
  const std::string huge_price(1 << 20, '0');
  struct Case {
    std::string name;
    // Held by reference; nvidia, openrouter and gemini are locals that outlive the case table.
    const config::ProfileConnection& connection;
    std::string body;
    std::optional<CatalogBodyFault> fault;
    std::string data;  // when no fault
  };
  const std::vector<Case> cases = {
      {"empty", nvidia, "", CatalogBodyFault::kNotJson, ""},
      {"too deep", nvidia, R"({"data":)" + deep + "}", CatalogBodyFault::kNotJson, ""},
      {"invalid utf-8", nvidia, "{\"data\":[\"\xff\"]}", CatalogBodyFault::kNotJson, ""},
      {"trailing", nvidia, R"({"data":[]} x)", CatalogBodyFault::kNotJson, ""},
      {"data elements of every type", nvidia, R"({"data":[null,true,1,-2,1.5,"s",[],{}]})",
       std::nullopt, R"([null,true,1,-2,1.5,"s",[],{}])"},
      {"scalar data", nvidia, R"({"data":"x"})", CatalogBodyFault::kNoDataArray, ""},
      {"openrouter drops every non-object", openrouter, R"({"data":[null,true,1,"s",[],{}]})",
       std::nullopt, "[]"},
      {"prices that are objects, arrays, or a megabyte of zeros", openrouter,
       R"({"data":[{"pricing":{"prompt":{},"completion":"0"}},)"
       R"({"pricing":{"prompt":[],"completion":"0"}},)"
       R"({"pricing":{"prompt":")" +
           huge_price + R"(x","completion":"0"}}]})",
       std::nullopt, "[]"},
      {"gemini names that are not strings", gemini,
       R"({"models":[{"name":5},{"name":null},"models/x",{"name":"models/"}]})", std::nullopt,
       R"([{"id":"","object":"model","owned_by":"compatible"},)"
       R"({"id":"","object":"model","owned_by":"compatible"},)"
       R"({"id":"","object":"model","owned_by":"compatible"},)"
       R"({"id":"","object":"model","owned_by":"compatible"}])"},
      {"gemini models not an array", gemini, R"({"models":{}})", CatalogBodyFault::kNoGeminiModels,
       ""},
      {"gemini reply not an object", gemini, R"([])", CatalogBodyFault::kNoGeminiModels, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the body and the connection are needed here; no router or upstream is involved.
    auto catalog = normalize_catalog_body(c.body, c.connection);
    if (c.fault) {
      ASSERT_FALSE(catalog);
      EXPECT_EQ(catalog.error(), *c.fault);
    } else {
      ASSERT_TRUE(catalog);
      EXPECT_TRUE(platform::json_equal((*catalog)["data"], parse_fixture(c.data)))
          << (*catalog)["data"].dump();
    }
  }
  // A long zero is still zero.
  EXPECT_TRUE(is_free_text_openrouter_model(parse_fixture(
      R"({"pricing":{"prompt":")" + huge_price +
      R"(","completion":"0"},)"
      R"("architecture":{"input_modalities":["text"],"output_modalities":["text"]}})")));
}

// The base entry is free in all four prices, takes text and image input, and gives text output.
// Each variant changes or removes one member by JSON pointer and says whether the entry still
// passes. A price counts as free only when it spells zero: a JSON number or a string with an
// optional sign, digits, a decimal point or an exponent. Whitespace, hex, inf, nan, an empty
// string and non-number types all fail. Any non-zero digit fails even when tiny, as "1e-400"
// shows. Input must be an array that includes "text"; output must be exactly ["text"].
TEST(CatalogNormalisation, OnlyEntirelyFreeTextModelsPassTheOpenRouterFilter) {
  const Json base = parse_fixture(
      R"({"id":"free","pricing":{"prompt":"0","completion":"0","request":"0","image":"0"},)"
      R"("architecture":{"input_modalities":["text","image"],"output_modalities":["text"]}})");
  ASSERT_TRUE(is_free_text_openrouter_model(base));
  struct Variant {
    std::string pointer;
    std::optional<std::string> value;  // JSON text; none removes the member
    bool stays;
  };
  const std::vector<Variant> variants = {
      {"/pricing/prompt", "0", true},
      {"/pricing/prompt", "0.0", true},
      {"/pricing/prompt", R"("-0")", true},
      {"/pricing/prompt", R"("0.0")", true},
      {"/pricing/prompt", R"("0e3")", true},
      {"/pricing/prompt", R"("+0.000E-5")", true},
      {"/pricing/image", R"("0.000001")", false},
      {"/pricing/image", R"("1e-400")", false},
      {"/pricing/request", "1", false},
      {"/architecture/output_modalities", R"(["text","image"])", false},
      {"/architecture/output_modalities", R"([])", false},
      {"/pricing/completion", std::nullopt, false},
      {"/pricing/prompt", R"("free")", false},
      {"/pricing/prompt", R"("inf")", false},
      {"/pricing/prompt", R"("nan")", false},
      {"/pricing/prompt", R"("0x0")", false},
      {"/pricing/prompt", R"(" 0")", false},
      {"/pricing/prompt", R"("0 ")", false},
      {"/pricing/prompt", R"("")", false},
      {"/pricing/prompt", R"(".")", false},
      {"/pricing/prompt", "null", false},
      {"/pricing/prompt", "false", false},
      {"/pricing/prompt", "[]", false},
      {"/pricing/prompt", "{}", false},
      {"/architecture/input_modalities", R"(["image"])", false},
      {"/architecture/input_modalities", R"("text")", false},
      {"/architecture", std::nullopt, false},
      {"/pricing", std::nullopt, false},
      {"/pricing", R"("0")", false},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.pointer + " = " + v.value.value_or("(removed)"));
    Json entry = base;
    const Json::json_pointer at(v.pointer);
    if (v.value) {
      entry[at] = parse_fixture(*v.value);
    } else {
      // With no value, the last pointer token is erased from its parent object. For example,
      // /pricing/completion removes "completion" from "pricing".
      entry[at.parent_pointer()].erase(at.back());
    }
    EXPECT_EQ(is_free_text_openrouter_model(entry), v.stays);
  }
  // An entry that is not an object never passes.
  EXPECT_FALSE(is_free_text_openrouter_model(Json::array()));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
