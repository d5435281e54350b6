/*
 * Tests how resolve_upstream_profile picks a connection profile from request headers and, when the
 * router's state marks a hosted operation, ties the result to the hosted account. The fixture
 * builds a DispatchRouter from a five-profile registry pointed at a FakeUpstream. Its resolve
 * helper passes the router's state, a RegistryView over its registry, and the given headers.
 * host() writes the hosted mark into that same state, so a test must call it before resolving to
 * get hosted behaviour. expect_error checks the 400 reply's code and message for each refusal.
 */
#include "main/request/upstream_profile.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Headers;
using platform::Json;
using testing::DispatchRouter;
using testing::FakeUpstream;
using testing::kKeyA;
using testing::kKeyB;

// Two plain NVIDIA accounts, an NVIDIA profile and the provider profile "byok" that take the
// customer's key, and another compatible profile that does too.
constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 38,
  "active_profile": "nv-a",
  "profiles": {
    "nv-a": {"provider": "nvidia", "account_id": "team-a", "api_key_env": "DISPATCH_KEY_A"},
    "nv-b": {"provider": "nvidia", "account_id": "team-b", "api_key_env": "DISPATCH_KEY_B"},
    "nv-byo": {"provider": "nvidia", "account_id": "team-c", "api_key_env": "DISPATCH_KEY_C",
               "use_opencode_auth": true, "account_email": "ops@example.com"},
    "byok": {"provider": "compatible", "base_url": "{UPSTREAM}/v1",
             "api_key_env": "DISPATCH_KEY_C", "use_opencode_auth": true},
    "other": {"provider": "compatible", "base_url": "{UPSTREAM}/other",
              "api_key_env": "DISPATCH_KEY_C", "use_opencode_auth": true}
  },
  "models": {},
  "routing": {}
})";

class UpstreamProfile : public ::testing::Test {
 protected:
  // Resolves against the router's current state and registry, so a hosted mark set by host
  // beforehand takes effect on this call.
  std::expected<config::ProfileConnection, ErrorReply> resolve(const Headers& headers) {
    return resolve_upstream_profile(router_.state(), config::RegistryView(router_.registry()),
                                    headers);
  }
  // The hosted account is the SHA-256 hex digest of kKeyA, so only kKeyA can match it. provider
  // picks which rules the resolver applies: false gives the NVIDIA mismatch message and true the
  // provider one.
  void host(bool provider) {
    router_.state().hosted =
        HostedOperation{.account = platform::sha256_hex(kKeyA), .provider = provider};
  }

  // Declared before router_ so that, by member order, it is constructed first and its URL can be
  // read in router_'s initializer.
  FakeUpstream upstream_;
  DispatchRouter router_{std::string(kRegistry), upstream_.url()};
};

// A profile coming back fails the ASSERT before error() is read, and the streamed profile_name
// shows which profile was picked. Every refusal here must be a 400.
void expect_error(const std::expected<config::ProfileConnection, ErrorReply>& result,
                  std::string_view code, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << result->profile_name;
  EXPECT_EQ(result.error().status, 400u);
  EXPECT_EQ(result.error().body["error"]["code"], code);
  EXPECT_EQ(result.error().body["error"]["message"], message);
}

// The x-tarnwick header is read first. When it is absent, or holds a byte outside printable ASCII
// (a control byte, DEL, or anything above 0x7E), the x-nvidia header is used instead. With neither
// header, the registry's active_profile, nv-a, applies. A tab does count as text.
TEST_F(UpstreamProfile, TheTarnwickHeaderWinsUnlessItIsNotText) {
  struct Case {
    const char* name;
    Headers headers;
    const char* profile;
  };
  const Case cases[] = {
      {"neither: the active profile", {}, "nv-a"},
      {"both",
       {{"x-nvidia-connection-profile", "nv-a"}, {"x-tarnwick-connection-profile", "nv-b"}},
       "nv-b"},
      {"second only", {{"x-nvidia-connection-profile", "nv-b"}}, "nv-b"},
      {"first has a control byte",
       {{"x-tarnwick-connection-profile", "nv-a\x01"}, {"x-nvidia-connection-profile", "nv-b"}},
       "nv-b"},
      {"first has a byte above 0x7E",
       {{"x-tarnwick-connection-profile", "nv-\xC3\xA9"}, {"x-nvidia-connection-profile", "nv-b"}},
       "nv-b"},
      {"first has DEL",
       {{"x-tarnwick-connection-profile", "nv-a\x7F"}, {"x-nvidia-connection-profile", "nv-b"}},
       "nv-b"},
      {"a tab is text", {{"x-tarnwick-connection-profile", "nv-b\t"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = resolve(c.headers);
    // A null profile marks the one case where resolving must fail.
    if (c.profile == nullptr) {
      // The tab makes the name one the registry lacks: the header was read as it is.
      expect_error(connection, "connection_config_error", "Unknown connection profile");
      continue;
    }
    ASSERT_TRUE(connection.has_value()) << platform::to_compact(connection.error().body);
    EXPECT_EQ(connection->profile_name, c.profile);
  }
}

// Without hosting, the builder's refusals pass through with their own code and message. With no
// profile header, nv-a is used, which lacks use_opencode_auth, so it rejects a key.
TEST_F(UpstreamProfile, LocalOperationPassesTheBuildersRefusalAndKeepsTheIdentity) {
  expect_error(resolve({{"x-nvidia-connection-profile", "nope"}}), "connection_config_error",
               "Unknown connection profile");
  // A profile that does not take the customer's key refuses one.
  expect_error(resolve({{"x-nvidia-upstream-key", "key-z"}}), "connection_config_error",
               "This profile does not accept OpenCode credentials");

  // nv-byo sets use_opencode_auth, so the key from the header becomes the credential. The
  // profile's own account_id and account_email are kept.
  auto connection = resolve({{"x-tarnwick-connection-profile", "nv-byo"},
                             {"x-tarnwick-upstream-key", std::string(kKeyB)}});
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->credential.view(), kKeyB);
  EXPECT_EQ(connection->account_id, "team-c");
  EXPECT_EQ(connection->account_email, "ops@example.com");
}

// In a hosted plain operation, the request needs a text key under either key header, and that key
// must hash to the hosted account.
TEST_F(UpstreamProfile, HostedNvidiaNeedsTheServedAccountsKey) {
  host(false);
  expect_error(resolve({{"x-tarnwick-connection-profile", "nv-byo"}}), "customer_key_required",
               "Hosted requests require the customer's upstream credential");
  // A key that is not text is no key.
  expect_error(resolve({{"x-tarnwick-upstream-key", "key\x01"}}), "customer_key_required",
               "Hosted requests require the customer's upstream credential");
  // An empty key is a key; the builder decides what it means.
  expect_error(
      resolve({{"x-tarnwick-connection-profile", "nv-byo"}, {"x-tarnwick-upstream-key", ""}}),
      "connection_config_error",
      "Credential unavailable for profile nv-byo; no credential fallback");
  // kKeyB hashes to something other than the hosted account, so this is a mismatch rather than a
  // missing key.
  expect_error(resolve({{"x-tarnwick-connection-profile", "nv-byo"},
                        {"x-nvidia-upstream-key", std::string(kKeyB)}}),
               "customer_key_mismatch", "Hosted account must match the selected NVIDIA credential");
  // The right key on a profile of another kind.
  expect_error(resolve({{"x-tarnwick-connection-profile", "byok"},
                        {"x-nvidia-upstream-key", std::string(kKeyA)}}),
               "customer_key_mismatch", "Hosted account must match the selected NVIDIA credential");

  // On a match, both account_id and credential_digest become the hosted account,
  // sha256_hex(kKeyA), replacing team-c. The profile's e-mail is dropped so no configured identity
  // leaks through.
  auto connection = resolve(
      {{"x-tarnwick-connection-profile", "nv-byo"}, {"x-nvidia-upstream-key", std::string(kKeyA)}});
  ASSERT_TRUE(connection.has_value()) << platform::to_compact(connection.error().body);
  EXPECT_EQ(connection->account_id, platform::sha256_hex(kKeyA));
  EXPECT_EQ(connection->credential_digest, platform::sha256_hex(kKeyA));
  EXPECT_FALSE(connection->account_email.has_value());
}

// In a hosted provider operation, the identity depends on the endpoint as well as the key. A wrong
// key is refused, and so is the other profile even with kKeyA.
TEST_F(UpstreamProfile, HostedProviderSpeaksForTheAccountAtItsEndpoint) {
  host(true);
  const Headers other = {{"x-tarnwick-connection-profile", "other"},
                         {"x-tarnwick-upstream-key", std::string(kKeyA)}};
  expect_error(resolve(other), "customer_key_mismatch",
               "Hosted account must match the selected provider credential");
  expect_error(resolve({{"x-tarnwick-connection-profile", "byok"},
                        {"x-tarnwick-upstream-key", std::string(kKeyB)}}),
               "customer_key_mismatch",
               "Hosted account must match the selected provider credential");

  const Headers byok = {{"x-tarnwick-connection-profile", "byok"},
                        {"x-tarnwick-upstream-key", std::string(kKeyA)}};
  // A registry file keeps e-mails to NVIDIA profiles; the builder would carry one anyway.
  Json registry = router_.registry();
  registry["profiles"]["byok"]["account_email"] = "ops@example.com";
  auto connection = resolve_upstream_profile(router_.state(), config::RegistryView(registry), byok);
  ASSERT_TRUE(connection.has_value()) << platform::to_compact(connection.error().body);
  // Worked value: for base URL U/v1 and key kKeyA, the identity is
  // sha256_hex("hosted-provider:U/v1:" + sha256_hex(kKeyA)). Both account_id and credential_digest
  // take this value.
  const std::string identity = platform::sha256_hex("hosted-provider:" + upstream_.url() +
                                                    "/v1:" + platform::sha256_hex(kKeyA));
  EXPECT_EQ(connection->account_id, identity);
  EXPECT_EQ(connection->credential_digest, identity);
  EXPECT_FALSE(connection->account_email.has_value());
  // The credential itself is still the customer's.
  EXPECT_EQ(connection->credential.view(), kKeyA);

  // Moving byok's base_url changes the identity string, so the account id differs while still
  // equalling the digest.
  registry["profiles"]["byok"]["base_url"] = upstream_.url() + "/elsewhere";
  auto elsewhere = resolve_upstream_profile(router_.state(), config::RegistryView(registry), byok);
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_NE(elsewhere->account_id, identity);
  EXPECT_EQ(elsewhere->account_id, elsewhere->credential_digest);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
