// Settings read from the registry per request, and the pacing limit they depend on.
#include <gtest/gtest.h>

#include <string>

#include "config/pacing_limit.hpp"
#include "config/routing_settings.hpp"
#include "platform/json.hpp"
#include "support/fixtures.hpp"

namespace pellorin {
namespace {

using config::ProviderKind;
using main::AdmissionMode;
using platform::Json;

// Only NVIDIA uses routing.admission_mode. OpenRouter and Compatible stay paced even when adaptive
// is configured.
TEST(AdmissionModeForProvider, OnlyNvidiaFollowsTheConfiguration) {
  struct Case {
    const char* registry;
    ProviderKind kind;
    AdmissionMode mode;
  };
  // For NVIDIA, a missing routing block, a routing value that is not an object, or an unknown mode
  // name such as "unlimited" all fall back to paced. Unlimited can only be derived, as the next
  // test shows.
  const Case cases[] = {
      {R"({"routing": {"admission_mode": "adaptive"}})", ProviderKind::kOpenRouter,
       AdmissionMode::kPaced},
      {R"({"routing": {"admission_mode": "adaptive"}})", ProviderKind::kCompatible,
       AdmissionMode::kPaced},
      {R"({"routing": {"admission_mode": "adaptive"}})", ProviderKind::kNvidia,
       AdmissionMode::kAdaptive},
      {R"({"routing": {"admission_mode": "responsive"}})", ProviderKind::kNvidia,
       AdmissionMode::kResponsive},
      {R"({})", ProviderKind::kNvidia, AdmissionMode::kPaced},
      {R"({"routing": "adaptive"})", ProviderKind::kNvidia, AdmissionMode::kPaced},
      {R"({"routing": {"admission_mode": "unlimited"}})", ProviderKind::kNvidia,
       AdmissionMode::kPaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    EXPECT_EQ(main::admission_mode_for_provider(testing::parse_fixture(c.registry), c.kind),
              c.mode);
  }
}

// A Compatible route is unlimited when it has no local pacing: a local base URL without a rate, or
// a rate of 0 even on a public URL. A public URL without a rate stays paced.
TEST(RouteAdmissionMode, CompatibleWithoutLocalLimitIsUnlimited) {
  const Json registry = testing::parse_fixture(R"({
    "routing": {"admission_mode": "adaptive"},
    "profiles": {
      "local": {"provider": "compatible", "base_url": "http://localhost:8080/v1"},
      "zero": {"provider": "compatible", "base_url": "https://example.com/v1",
               "requests_per_minute": 0},
      "remote": {"provider": "compatible", "base_url": "https://example.com/v2"},
      "nv": {}
    }
  })");
  EXPECT_EQ(main::route_admission_mode(registry, ProviderKind::kCompatible, "local"),
            AdmissionMode::kUnlimited);
  EXPECT_EQ(main::route_admission_mode(registry, ProviderKind::kCompatible, "zero"),
            AdmissionMode::kUnlimited);
  EXPECT_EQ(main::route_admission_mode(registry, ProviderKind::kCompatible, "remote"),
            AdmissionMode::kPaced);
  // NVIDIA routes still follow the configured mode here.
  EXPECT_EQ(main::route_admission_mode(registry, ProviderKind::kNvidia, "nv"),
            AdmissionMode::kAdaptive);
}

// Only an unsigned integer counts. 8.0 as a float, a router that is not an object, or a missing
// key all give the default of 1024.
TEST(ConfiguredQueueCapacity, UnsignedValueOrDefault) {
  EXPECT_EQ(main::configured_queue_capacity(
                testing::parse_fixture(R"({"router": {"queue_capacity": 8}})")),
            8u);
  EXPECT_EQ(main::configured_queue_capacity(testing::parse_fixture(R"({})")), 1024u);
  EXPECT_EQ(main::configured_queue_capacity(testing::parse_fixture(R"({"router": "big"})")), 1024u);
  EXPECT_EQ(main::configured_queue_capacity(
                testing::parse_fixture(R"({"router": {"queue_capacity": 8.0}})")),
            1024u);
}

// "b-model" comes first in the text, but "a-model" wins the shared alias, so aliases are scanned
// in sorted key order, not document order.
TEST(ModelConnectionProfile, ExactNameFirstThenAliasesInKeyOrder) {
  const Json registry = testing::parse_fixture(R"({"models": {
    "b-model": {"connection_profile": "second", "harness": {"alias": "shared"}},
    "a-model": {"connection_profile": "first", "harness": {"alias": "shared"}},
    "plain": {"harness": {"alias": "other"}},
    "other": {},
    "numeric": {"connection_profile": 5},
    "odd": "not an object"
  }})");
  struct Case {
    const char* model;
    std::optional<std::string_view> profile;
  };
  // A non-string connection_profile, a model entry that is not an object, and unknown names all
  // give no profile.
  const Case cases[] = {
      {"a-model", "first"},
      {"shared", "first"},      // two aliases: the key that sorts first decides
      {"other", std::nullopt},  // an exact entry without a profile wins over a matching alias
      {"numeric", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(main::model_connection_profile(registry, c.model), c.profile);
  }
  // A models value that is not an object gives no profile for any name.
  EXPECT_EQ(main::model_connection_profile(testing::parse_fixture(R"({"models": []})"), "a-model"),
            std::nullopt);
}

// Checks the defaults for each provider kind and how limits are shared between profiles.
TEST(EffectiveRequestsPerMinute, DefaultsAndSharedQuotas) {
  struct Case {
    const char* name;
    const char* registry;
    const char* profile;
    ProviderKind kind;
    std::uint64_t limit;
  };
  // OpenRouter defaults to 20 whatever the registry-wide value, and it does not share with other
  // OpenRouter profiles (5 stays 5 beside 1). NVIDIA defaults to 38 or the registry-wide value. A
  // declared value is shared within one account_id, and profiles without an account take their
  // smallest (25 beside 30 gives 25). Compatible profiles share by exact base_url text: a 0
  // followed by 10 gives 10, but 10 followed by 0 gives 0. An unknown NVIDIA profile gets 38
  // lowered to 7 by the accountless profile, while the 3 of account q does not apply.
  const Case cases[] = {
      {"OpenRouter default ignores the registry value",
       R"({"requests_per_minute": 10, "profiles": {"or": {"provider": "openrouter"}}})", "or",
       ProviderKind::kOpenRouter, 20},
      {"OpenRouter keeps its own value",
       R"({"profiles": {"or": {"provider": "openrouter", "requests_per_minute": 5},
                        "or2": {"provider": "openrouter", "requests_per_minute": 1}}})",
       "or", ProviderKind::kOpenRouter, 5},
      {"Nvidia general default", R"({"profiles": {"nv": {}}})", "nv", ProviderKind::kNvidia, 38},
      {"Nvidia registry-wide value", R"({"requests_per_minute": 12, "profiles": {"nv": {}}})", "nv",
       ProviderKind::kNvidia, 12},
      {"same account shares the declared value",
       R"({"profiles": {"a": {"account_id": "x", "requests_per_minute": 30},
                        "b": {"account_id": "x"}}})",
       "b", ProviderKind::kNvidia, 30},
      {"different account keeps the default",
       R"({"profiles": {"a": {"account_id": "x", "requests_per_minute": 30},
                        "b": {"account_id": "y"}}})",
       "b", ProviderKind::kNvidia, 38},
      {"profiles without account share the smallest",
       R"({"profiles": {"a": {"requests_per_minute": 25}, "b": {"requests_per_minute": 30},
                        "c": {"account_id": "z"}}})",
       "b", ProviderKind::kNvidia, 25},
      {"a profile with an account is not affected by those without",
       R"({"profiles": {"a": {"requests_per_minute": 25}, "c": {"account_id": "z"}}})", "c",
       ProviderKind::kNvidia, 38},
      {"local Compatible without a value is unpaced",
       R"({"requests_per_minute": 12, "profiles": {"l": {"provider": "compatible",
           "base_url": "ws://localhost:1/x"}}})",
       "l", ProviderKind::kCompatible, 0},
      {"public Compatible takes the registry value",
       R"({"requests_per_minute": 12, "profiles": {"p": {"provider": "compatible",
           "base_url": "https://example.com/v1"}}})",
       "p", ProviderKind::kCompatible, 12},
      {"declared 0 then 10: a running 0 takes the next value",
       R"({"profiles": {"a": {"provider": "compatible", "base_url": "https://h/v1", "requests_per_minute": 0},
                        "b": {"provider": "compatible", "base_url": "https://h/v1", "requests_per_minute": 10}}})",
       "a", ProviderKind::kCompatible, 10},
      {"declared 10 then 0: the 0 wins",
       R"({"profiles": {"a": {"provider": "compatible", "base_url": "https://h/v1", "requests_per_minute": 10},
                        "b": {"provider": "compatible", "base_url": "https://h/v1", "requests_per_minute": 0}}})",
       "a", ProviderKind::kCompatible, 0},
      {"a trailing slash separates endpoints",
       R"({"profiles": {"a": {"provider": "compatible", "base_url": "https://h/v1", "requests_per_minute": 10},
                        "b": {"provider": "compatible", "base_url": "https://h/v1/", "requests_per_minute": 0}}})",
       "a", ProviderKind::kCompatible, 10},
      {"unknown profile: kind default lowered by profiles without account",
       R"({"profiles": {"a": {"requests_per_minute": 7}, "b": {"account_id": "q", "requests_per_minute": 3}}})",
       "ghost", ProviderKind::kNvidia, 7},
      {"fractions and texts declare nothing",
       R"({"profiles": {"a": {"requests_per_minute": 12.5}, "b": {"requests_per_minute": "12"}}})",
       "a", ProviderKind::kNvidia, 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case parses its own registry, so cases never share state.
    EXPECT_EQ(config::effective_requests_per_minute(testing::parse_fixture(c.registry), c.profile,
                                                    c.kind),
              c.limit);
  }
}

}  // namespace
}  // namespace pellorin
