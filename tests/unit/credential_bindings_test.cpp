// The form of credential-store bindings and their match with a profile's provider and endpoint.
#include <gtest/gtest.h>

#include <string>

#include "credential_store/bindings.hpp"
#include "platform/json.hpp"
#include "support/fixtures.hpp"

namespace pellorin::credential_store {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// A well-formed entry: the twcred_ prefix followed by exactly 32 lower-case hexadecimal digits.
// The cases below each break one of those conditions.
constexpr const char* kEntry = "twcred_0123456789abcdef0123456789abcdef";
// These messages are compared as exact text, so their wording is part of what the tests check.
const std::string kOriginForm =
    "Credential provider origin must be canonical scheme://host[:port], without a path";
const std::string kEndpointRule =
    "Credential provider requires HTTPS or loopback HTTP without credentials/query/fragment";
const std::string kMismatch =
    "Credential binding does not match the selected provider endpoint; no credential fallback";

// A canonical host name of 513 bytes in short labels.
std::string long_host() {
  // 51 labels of ten bytes each (nine letters and a dot) make 510 bytes, and "com" brings the host
  // to 513. That is one past the 512-byte limit, while every label stays short, so only the total
  // length can fail.
  std::string host;
  for (int i = 0; i < 51; ++i) host += "abcdefghi.";
  return host + "com";
}

TEST(CheckProviderBinding, EntryProviderAndOrigin) {
  struct Case {
    const char* name;
    Binding binding;
    std::string message;  // empty: valid
  };
  const std::string entry_message =
      "Credential entry must be twcred_ followed by 32 lowercase hexadecimal characters";
  const Case cases[] = {
      {"https origin", {kEntry, "nvidia", "https://integrate.api.nvidia.com"}, ""},
      {"https origin with a port", {kEntry, "compatible", "https://h.example:8443"}, ""},
      {"loopback http with a port", {kEntry, "compatible", "http://localhost:8080"}, ""},
      {"IPv6 loopback", {kEntry, "compatible", "http://[::1]:9"}, ""},
      {"upper-case hex",
       {"twcred_0123456789ABCDEF0123456789abcdef", "nvidia", "https://h"},
       entry_message},
      {"31 hex digits",
       {"twcred_0123456789abcdef0123456789abcde", "nvidia", "https://h"},
       entry_message},
      {"33 hex digits",
       {"twcred_0123456789abcdef0123456789abcdef0", "nvidia", "https://h"},
       entry_message},
      {"another prefix",
       {"twcrex_0123456789abcdef0123456789abcdef", "nvidia", "https://h"},
       entry_message},
      {"unknown provider",
       {kEntry, "Nvidia", "https://h"},
       "Credential provider must match the native connection provider"},
      {"origin does not parse",
       {kEntry, "nvidia", "integrate.api.nvidia.com"},
       "Invalid credential provider origin"},
      {"upper-case host", {kEntry, "nvidia", "https://H.example"}, kOriginForm},
      {"default https port spelled out", {kEntry, "nvidia", "https://h.example:443"}, kOriginForm},
      {"default http port spelled out", {kEntry, "compatible", "http://localhost:80"}, kOriginForm},
      {"trailing slash", {kEntry, "nvidia", "https://h.example/"}, kOriginForm},
      {"a path is not an endpoint problem", {kEntry, "nvidia", "http://h.example/v1"}, kOriginForm},
      {"longer than 512 bytes", {kEntry, "nvidia", "https://" + long_host()}, kOriginForm},
      {"plain http to a public host", {kEntry, "compatible", "http://h.example"}, kEndpointRule},
      {"plain http to another loopback address",
       {kEntry, "compatible", "http://127.0.0.2"},
       kEndpointRule},
      {"user information", {kEntry, "nvidia", "https://u@h.example"}, kEndpointRule},
      {"empty query", {kEntry, "nvidia", "https://h.example?"}, kEndpointRule},
      {"empty fragment", {kEntry, "nvidia", "https://h.example#"}, kEndpointRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_provider_binding(c.binding);
    // An empty expected message means the binding must be accepted. The error is printed if it is
    // not.
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      // ASSERT_FALSE ends the whole test on an unexpected success, before error() is read from a
      // value that holds none.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.message);
    }
  }
}

// The result has three outcomes: an error, no binding, or a binding. The reference may be an
// object with exactly three keys or an array of exactly three strings. It matches the endpoint by
// provider and origin, so a base URL with a path still matches its origin.
TEST(ParseProfileBinding, ReadsTheReferenceAndMatchesTheEndpoint) {
  const std::string nvidia =
      R"({"entry": ")" + std::string(kEntry) +
      R"(", "provider_id": "nvidia", "provider_origin": "https://integrate.api.nvidia.com"})";
  struct Case {
    const char* name;
    std::string profile;
    const char* provider;
    std::string endpoint;
    std::string message;  // empty: a binding comes back
  };
  // The first row uses default_base_url, which ignores the base it is given for a provider with a
  // fixed base. The last row reports the endpoint rule rather than a mismatch, so the endpoint
  // itself is checked before it is compared with the binding.
  const Case cases[] = {
      {"nvidia binding", R"({"api_key_store": )" + nvidia + "}", "nvidia",
       default_base_url("nvidia", "https://ignored.example"), ""},
      {"array form",
       R"({"api_key_store": [")" + std::string(kEntry) +
           R"(", "nvidia", "https://integrate.api.nvidia.com"]})",
       "nvidia", std::string(kNvidiaBaseUrl), ""},
      {"compatible base URL with a path",
       R"({"api_key_store": [")" + std::string(kEntry) +
           R"(", "compatible", "http://localhost:8080"]})",
       "compatible", "http://localhost:8080/v1", ""},
      {"a fourth key",
       R"({"api_key_store": {"entry": ")" + std::string(kEntry) +
           R"(", "provider_id": "nvidia", "provider_origin": "https://integrate.api.nvidia.com", "x": 1}})",
       "nvidia", std::string(kNvidiaBaseUrl), "Invalid api_key_store reference"},
      {"entry given as a number",
       R"({"api_key_store": {"entry": 1, "provider_id": "nvidia", "provider_origin": "https://h"}})",
       "nvidia", std::string(kNvidiaBaseUrl), "Invalid api_key_store reference"},
      {"array of two", R"({"api_key_store": ["a", "b"]})", "nvidia", std::string(kNvidiaBaseUrl),
       "Invalid api_key_store reference"},
      {"credential-free routing", R"({"auth_mode": "none", "api_key_store": )" + nvidia + "}",
       "nvidia", std::string(kNvidiaBaseUrl),
       "A credential-store profile requires authenticated routing"},
      {"other provider kind", R"({"api_key_store": )" + nvidia + "}", "openrouter",
       default_base_url("openrouter", ""), kMismatch},
      {"other origin", R"({"api_key_store": )" + nvidia + "}", "nvidia", "https://other.example/v1",
       kMismatch},
      {"endpoint refused", R"({"api_key_store": )" + nvidia + "}", "nvidia",
       "http://integrate.api.nvidia.com/v1", kEndpointRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto binding = parse_profile_binding(testing::parse_fixture(c.profile), c.provider, c.endpoint);
    if (c.message.empty()) {
      ASSERT_TRUE(binding.has_value()) << binding.error();
      // The outer value means no error, and the inner one means a binding was found.
      ASSERT_TRUE(binding->has_value());
      EXPECT_EQ((*binding)->entry, kEntry);
    } else {
      ASSERT_FALSE(binding.has_value());
      EXPECT_EQ(binding.error(), c.message);
    }
  }
  // A profile with no api_key_store, even one that is not an object, succeeds with no binding.
  for (const char* without : {R"({})", R"("a string profile")"}) {
    auto binding = parse_profile_binding(testing::parse_fixture(without), "nvidia",
                                         std::string(kNvidiaBaseUrl));
    ASSERT_TRUE(binding.has_value());
    EXPECT_FALSE(binding->has_value());
  }
}

// Here the destination is normalised before comparing: an upper-case host and an explicit default
// port are accepted, while the bound origin itself must be canonical. Path and query do not
// matter. Scheme, host, port and provider kind must all match. A profile without a reference, or
// one that is not an object, lets the key go anywhere.
TEST(CheckBindingDestination, OnlyTheBoundProviderAndOrigin) {
  const std::string nvidia_profile = R"({"api_key_store": [")" + std::string(kEntry) +
                                     R"(", "nvidia", "https://integrate.api.nvidia.com"]})";
  const std::string loopback_profile = R"({"api_key_store": [")" + std::string(kEntry) +
                                       R"(", "compatible", "http://127.0.0.1:9"]})";
  const std::string other_origin = "OS credential cannot be sent to a different provider origin";
  struct Case {
    const char* name;
    std::string profile;
    const char* provider;
    std::string destination;
    std::string message;  // empty: the key may go there
  };
  // The "binding refused by itself" row shows the binding's own form is checked here too, and its
  // fault is reported before any destination comparison.
  const Case cases[] = {
      {"the bound origin with any path and query", nvidia_profile, "nvidia",
       "https://integrate.api.nvidia.com/v1/chat/completions?x=1", ""},
      {"default port spelled out", nvidia_profile, "nvidia",
       "https://INTEGRATE.api.nvidia.com:443/v1", ""},
      {"audio gRPC endpoint of the same provider", nvidia_profile, "nvidia",
       std::string(kNvcfGrpcUrl), other_origin},
      {"another provider kind", nvidia_profile, "compatible", "https://integrate.api.nvidia.com/v1",
       other_origin},
      {"plain http to the bound host", nvidia_profile, "nvidia",
       "http://integrate.api.nvidia.com/v1", other_origin},
      {"loopback port matters", loopback_profile, "compatible", "http://127.0.0.1:10/v1",
       other_origin},
      {"loopback binding", loopback_profile, "compatible", "http://127.0.0.1:9/v1/messages", ""},
      {"destination does not parse", nvidia_profile, "nvidia", "not a url",
       "Invalid provider destination"},
      {"unreadable reference", R"({"api_key_store": {"entry": 1}})", "nvidia",
       std::string(kNvidiaBaseUrl), "Invalid api_key_store reference"},
      {"binding refused by itself",
       R"({"api_key_store": ["twcred_x", "nvidia", "https://integrate.api.nvidia.com"]})", "nvidia",
       std::string(kNvidiaBaseUrl),
       "Credential entry must be twcred_ followed by 32 lowercase hexadecimal characters"},
      {"no reference", R"({"api_key": "k"})", "nvidia", "https://anywhere.example/", ""},
      {"not an object", R"([1, 2])", "nvidia", "https://anywhere.example/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The profile is parsed per row, and a destination that is not a URL gets its own message.
    auto checked =
        check_binding_destination(testing::parse_fixture(c.profile), c.provider, c.destination);
    // An empty expected message means the key may be sent to that destination.
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.message);
    }
  }
}

// Two exact provider ids return their fixed base constants. Any other id returns the given base
// unchanged, and a capitalised variant of a fixed id falls through to that case.
TEST(DefaultBaseUrl, FixedForNvidiaAndOpenRouterOnly) {
  EXPECT_EQ(default_base_url("nvidia", "x"), kNvidiaBaseUrl);
  EXPECT_EQ(default_base_url("openrouter", "x"), kOpenRouterBaseUrl);
  EXPECT_EQ(default_base_url("compatible", "http://localhost/v1"), "http://localhost/v1");
  // Matching is case-sensitive, so the base "x" comes back as given.
  EXPECT_EQ(default_base_url("Nvidia", "x"), "x");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::credential_store
