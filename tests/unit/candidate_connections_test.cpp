/*
 * Exercises choose_candidate_connections, which turns a request's own profile connection into
 * either the ordered list of connections that may serve it or an error. The CandidateChoice
 * fixture joins a DispatchRouter to an in-memory registry whose routing pools each test edits.
 * connection builds one profile from that registry, choose runs the choice with headers and an
 * endpoint, and chosen_profiles reduces a success to profile names. Refusals come back as an
 * ErrorReply checked by expect_error, while skipped members and conflicts are also written to the
 * router's shared last_provider_error, which last_failure reads.
 */
#include "main/attempt/candidate_connections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Headers;
using platform::Json;
using scheduler::Operation;
using scheduler::OperationKind;
using testing::DispatchRouter;
using testing::FakeUpstream;
using testing::locked;
using testing::parse_fixture;

// Shared by the skipped-member observation and the pinned-member error, so both paths must word
// the missing credential the same way.
constexpr std::string_view kMissingKeyMessage =
    "Credential unavailable for profile nv-gone; no credential fallback";

// Pools as a registry file could not hold them (a registry refuses non-NVIDIA primaries, empty
// pools and non-text members), handed to the choice directly. "nv-gone" names a key that is not
// set; "nv-twin" shares nv-a's key under another account, "nv-same" under the same one.
Json pool_registry() {
  // nv-a's pool puts the unbuildable nv-gone between two good members, nv-solo's pool is a bare
  // string rather than an array, and compat and free send non-NVIDIA profiles to NVIDIA pools.
  return parse_fixture(R"({
    "profiles": {
      "nv-a": {"provider": "nvidia", "account_id": "team-a", "api_key_env": "DISPATCH_KEY_A"},
      "nv-b": {"provider": "nvidia", "account_id": "team-b", "api_key_env": "DISPATCH_KEY_B"},
      "nv-gone": {"provider": "nvidia", "account_id": "team-d", "api_key_env": "ATTEMPT_NO_KEY"},
      "nv-twin": {"provider": "nvidia", "account_id": "team-x", "api_key_env": "DISPATCH_KEY_A"},
      "nv-same": {"provider": "nvidia", "account_id": "team-a", "api_key_env": "DISPATCH_KEY_A"},
      "nv-byo": {"provider": "nvidia", "account_id": "team-c", "api_key_env": "DISPATCH_KEY_C",
                 "use_opencode_auth": true},
      "nv-solo": {"provider": "nvidia", "account_id": "team-s", "api_key_env": "DISPATCH_KEY_B"},
      "compat": {"provider": "compatible", "base_url": "http://127.0.0.1:9/v1",
                 "api_key_env": "DISPATCH_KEY_A"},
      "free": {"provider": "openrouter", "api_key_env": "DISPATCH_KEY_B"}
    },
    "models": {},
    "routing": {"profile_pools": {
      "nv-a": ["nv-a", "nv-gone", "nv-b"],
      "nv-b": ["nv-b", "nv-a"],
      "nv-twin": ["nv-a", "nv-b", "nv-twin"],
      "nv-same": ["nv-a", "nv-same"],
      "nv-byo": ["nv-byo", "nv-b"],
      "nv-solo": "nv-b",
      "compat": ["nv-a", "nv-b"],
      "free": ["nv-a", "nv-b"]
    }}
  })");
}

// gtest builds a fresh fixture for each test, so registry edits and recorded failures never carry
// into the next test.
class CandidateChoice : public ::testing::Test {
 protected:
  config::ProfileConnection connection(std::string_view profile,
                                       std::optional<std::string_view> key = std::nullopt) {
    // The optional key is handed to the build as this profile's key, as the nv-byo test does with
    // its customer key; after a failed build is reported, value() throws bad_expected_access.
    auto built = config::build_profile_connection(*router_.state().clients,
                                                  config::RegistryView(registry_), profile, key);
    EXPECT_TRUE(built.has_value()) << built.error();
    return std::move(built).value();
  }

  std::expected<CandidateConnections, ErrorReply> choose(
      const config::ProfileConnection& own, const Headers& headers = {},
      const Operation& endpoint = OperationKind::kChat) {
    // The view is made on each call, so the choice reads any edits made to registry_ earlier in
    // the test.
    const config::RegistryView view(registry_);
    // Model id "m" and a token that never fires are fixed, so only the connection, headers and
    // endpoint vary between cases.
    return choose_candidate_connections(CandidateRequest{
        .state = router_.state(),
        .registry = view,
        .connection = own,
        .headers = headers,
        .endpoint = endpoint,
        .model_id = "m",
        .cancel = platform::CancelToken::never(),
    });
  }

  std::vector<std::string> chosen_profiles(std::string_view profile, const Headers& headers = {},
                                           const Operation& endpoint = OperationKind::kChat) {
    auto chosen = choose(connection(profile), headers, endpoint);
    // On failure this reports the compact error body and returns an empty list, so the caller's
    // equality check also fails instead of the test crashing.
    EXPECT_TRUE(chosen.has_value()) << platform::to_compact(chosen.error().body);
    std::vector<std::string> names;
    if (chosen) {
      for (const auto& c : chosen->connections) names.push_back(c.profile_name);
    }
    return names;
  }

  // Tests reset this record first when they need to know whether one particular choice wrote it.
  std::optional<Json> last_failure() { return locked(router_.state().last_provider_error)->record; }

  // Declared before router_ because router_'s initializer calls upstream_.url(), and members
  // initialize in declaration order.
  FakeUpstream upstream_;
  DispatchRouter router_{testing::dispatch_registry(""), upstream_.url()};
  Json registry_ = pool_registry();
};

void expect_error(const std::expected<CandidateConnections, ErrorReply>& result, unsigned status,
                  std::string_view code, std::string_view message) {
  // ASSERT_FALSE returns only from this helper, so on an unexpected success the later checks are
  // skipped while the calling test goes on.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, status);
  EXPECT_EQ(result.error().body["error"]["code"], code);
  EXPECT_EQ(result.error().body["error"]["message"], message);
}

TEST_F(CandidateChoice, PoolsApplyOnlyToNvidiaProfilesWithAPoolArray) {
  using Names = std::vector<std::string>;
  // compat and free are not NVIDIA, and nv-solo's pool is a string, so each is served by itself
  // alone.
  EXPECT_EQ(chosen_profiles("compat"), Names{"compat"});
  EXPECT_EQ(chosen_profiles("free"), Names{"free"});
  EXPECT_EQ(chosen_profiles("nv-solo"), Names{"nv-solo"});
  // The request's own profile need not be a member, and only text members count.
  registry_["routing"]["profile_pools"]["nv-solo"] =
      parse_fixture(R"([1, "nv-b", null, ["nv-a"]])");
  // From [1, "nv-b", null, ["nv-a"]] only "nv-b" survives, and nv-solo is not added back even
  // though it is the request's profile.
  EXPECT_EQ(chosen_profiles("nv-solo"), Names{"nv-b"});
  EXPECT_EQ(chosen_profiles("nv-b"), (Names{"nv-b", "nv-a"}));
}

TEST_F(CandidateChoice, AMemberThatCannotBeBuiltIsSkippedAndReported) {
  using Names = std::vector<std::string>;
  // nv-gone cannot be built, so it drops out and the choice still succeeds with the two members
  // around it.
  EXPECT_EQ(chosen_profiles("nv-a"), (Names{"nv-a", "nv-b"}));
  auto observation = last_failure();
  ASSERT_TRUE(observation.has_value());
  EXPECT_EQ((*observation)["code"], "pool_connection_unavailable");
  EXPECT_EQ((*observation)["connection_profile"], "nv-gone");
  EXPECT_EQ((*observation)["message"], kMissingKeyMessage);
  // A missing credential is marked not retryable, and the time is kept both as text and as
  // unsigned milliseconds.
  EXPECT_EQ((*observation)["retryable"], false);
  EXPECT_TRUE((*observation)["recorded_at"].is_string());
  EXPECT_TRUE((*observation)["recorded_at_unix_ms"].is_number_unsigned());

  // A pin elsewhere still builds, and reports, every member.
  locked(router_.state().last_provider_error)->record.reset();
  // The pin narrows the result to nv-b, yet a fresh record appears, so nv-gone was still
  // attempted.
  EXPECT_EQ(chosen_profiles("nv-a", {{"x-nvidia-account-profile", "nv-b"}}), Names{"nv-b"});
  EXPECT_TRUE(last_failure().has_value());

  // Pinning the unbuildable member turns the silent skip into a 400 with the same missing-key
  // text.
  expect_error(choose(connection("nv-a"), {{"x-nvidia-account-profile", "nv-gone"}}), 400,
               "connection_config_error", kMissingKeyMessage);
  // nv-gone is outside nv-b's pool, so membership is reported instead of the missing key.
  expect_error(choose(connection("nv-b"), {{"x-nvidia-account-profile", "nv-gone"}}), 400,
               "connection_config_error",
               "Pinned account profile is not a member of the selected pool");
  registry_["routing"]["profile_pools"]["nv-solo"] = parse_fixture(R"(["nv-gone", "nv-gone"])");
  // Two unbuildable members, even duplicated, leave no candidate, so the outcome is 503 rather
  // than a configuration 400.
  expect_error(choose(connection("nv-solo")), 503, "accounts_unavailable",
               "No configured routing pool credentials are available; inspect account status");
}

TEST_F(CandidateChoice, OneCredentialCannotServeTwoAccounts) {
  using Names = std::vector<std::string>;
  constexpr std::string_view kConflict =
      "Identical NVIDIA credentials cannot belong to different accounts in a routing pool";
  // The clash between nv-a and nv-twin, one key under team-a and team-x, is refused with no pin,
  // with a pin on either side and with a pin on the uninvolved nv-b, so the check does not depend
  // on the pin.
  for (const char* pin : {"", "nv-a", "nv-b", "nv-twin"}) {
    SCOPED_TRACE(pin);
    Headers headers;
    // An empty pin sends no header at all rather than an empty value.
    if (*pin != '\0') headers.add("x-nvidia-account-profile", pin);
    expect_error(choose(connection("nv-twin"), headers), 400, "connection_config_error", kConflict);
    auto observation = last_failure();
    ASSERT_TRUE(observation.has_value());
    EXPECT_EQ((*observation)["code"], "connection_config_error");
    // The record names the request's profile, nv-twin, whichever pin was sent.
    EXPECT_EQ((*observation)["connection_profile"], "nv-twin");
    EXPECT_EQ((*observation)["message"], kConflict);
  }
  // The same key under the same account is two seats of one account.
  EXPECT_EQ(chosen_profiles("nv-same"), (Names{"nv-a", "nv-same"}));
}

TEST_F(CandidateChoice, PinsAndMediaPolls) {
  using Names = std::vector<std::string>;
  // Polls are refused without a pin unless the pool leaves a single candidate, as nv-solo's string
  // pool does.
  const Operation kPoll(OperationKind::kMediaPoll, "abc-123");
  expect_error(choose(connection("nv-b"), {}, kPoll), 400, "account_pin_required",
               "Pin media polling to the x-router-account-profile returned by submission");
  EXPECT_EQ(chosen_profiles("nv-b", {{"x-nvidia-account-profile", "nv-a"}}, kPoll), Names{"nv-a"});
  EXPECT_EQ(chosen_profiles("nv-solo", {}, kPoll), Names{"nv-solo"});
  // nv-z names no profile, so it fails the membership check like any outsider.
  expect_error(choose(connection("nv-b"), {{"x-nvidia-account-profile", "nv-z"}}), 400,
               "connection_config_error",
               "Pinned account profile is not a member of the selected pool");
  // A pin that is not text is no pin: the whole pool serves, and a poll still needs one.
  for (const char* pin : {"nv-\xC3\xA9", "nv-a\x01", "nv-a\x7F"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(pin)));
    const Headers headers = {{"x-nvidia-account-profile", pin}};
    EXPECT_EQ(chosen_profiles("nv-b", headers), (Names{"nv-b", "nv-a"}));
    expect_error(choose(connection("nv-b"), headers, kPoll), 400, "account_pin_required",
                 "Pin media polling to the x-router-account-profile returned by submission");
  }
}

TEST_F(CandidateChoice, HostedOperationIgnoresPoolsAndPins) {
  // With hosted set, pools and pins are ignored: an unknown pin and an unpinned poll both get only
  // the request's profile, and although nv-gone is in nv-a's pool, no failure is recorded.
  router_.state().hosted = HostedOperation{.account = platform::sha256_hex(testing::kKeyB)};
  EXPECT_EQ(chosen_profiles("nv-b", {{"x-nvidia-account-profile", "nv-z"}},
                            Operation(OperationKind::kMediaPoll, "x")),
            std::vector<std::string>{"nv-b"});
  EXPECT_EQ(chosen_profiles("nv-a"), std::vector<std::string>{"nv-a"});
  EXPECT_FALSE(last_failure().has_value());
}

TEST_F(CandidateChoice, TheRequestsOwnMemberKeepsTheCustomersKey) {
  // nv-byo is built with a request key; the own member carries that key, while the pool's nv-b
  // carries the key from testing::kKeyB.
  auto chosen = choose(connection("nv-byo", "customer-key"));
  ASSERT_TRUE(chosen.has_value()) << platform::to_compact(chosen.error().body);
  ASSERT_EQ(chosen->connections.size(), 2u);
  EXPECT_EQ(chosen->connections[0].credential.view(), "customer-key");
  EXPECT_EQ(chosen->connections[1].profile_name, "nv-b");
  EXPECT_EQ(chosen->connections[1].credential.view(), testing::kKeyB);
}

TEST_F(CandidateChoice, TheSessionKeyIsMadeOnlyForChatCompletionsWhenAffinityIsOn) {
  const Headers session = {{"x-router-session-id", "session-1"}};
  // Returns the affinity key of a successful choice on the given endpoint, or nullopt when there
  // is none or the choice failed.
  auto key_for = [&](const Headers& headers, OperationKind endpoint) {
    auto chosen = choose(connection("nv-b"), headers, endpoint);
    EXPECT_TRUE(chosen.has_value()) << platform::to_compact(chosen.error().body);
    return chosen ? chosen->affinity_key : std::nullopt;
  };
  EXPECT_FALSE(key_for(session, OperationKind::kChat).has_value());  // affinity off

  // The string "true" leaves affinity off; only the JSON boolean turns it on.
  registry_["routing"]["session_affinity"] = "true";
  EXPECT_FALSE(key_for(session, OperationKind::kChat).has_value());  // a text is not true

  registry_["routing"]["session_affinity"] = true;
  const auto key = key_for(session, OperationKind::kChat);
  ASSERT_TRUE(key.has_value());
  // The key is a SHA-256 hex digest, not the raw session id.
  EXPECT_TRUE(platform::is_sha256_hex(*key));
  EXPECT_FALSE(key_for({}, OperationKind::kChat).has_value());
  // An id with bytes outside ASCII gives no key, and no error either.
  EXPECT_FALSE(key_for({{"x-router-session-id", "s\xC3\xA9"}}, OperationKind::kChat).has_value());
  EXPECT_FALSE(key_for(session, OperationKind::kEmbeddings).has_value());
  // Embeddings never get a key, so even a 257-byte id is not refused there.
  EXPECT_FALSE(key_for({{"x-router-session-id", std::string(257, 's')}}, OperationKind::kEmbeddings)
                   .has_value());

  // On chat with affinity on, the same 257-byte id is refused, which bounds ids at 256 bytes.
  expect_error(choose(connection("nv-b"), {{"x-router-session-id", std::string(257, 's')}}), 400,
               "invalid_session_id",
               "x-router-session-id must contain 1 to 256 bytes without control characters");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
