// The typed settings a snapshot reads once from its document.
#include "config/registry_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/fixtures.hpp"

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using testing::parse_fixture;

TEST(RegistryView, RoutingDefaultsStandInForMissingOrUnusableValues) {
  // Three documents are tried: an empty one, one whose sections are not objects, and one whose
  // members have the wrong type or range ("true" as text, -1, 2.5, "5"). Every one must give the
  // same defaults.
  for (const char* text : {R"({})", R"({"routing": "off", "retry": [], "router": 7})",
                           R"({"routing": {"max_attempts": -1, "session_affinity": "true",
            "model_rotation": {"enabled": 1, "cooldown_seconds": "5", "max_models": 2.5},
            "profile_pools": {"nv": "a"}},
            "retry": {"initial_seconds": "3"},
            "router": {"queue_capacity": -4, "require_api_key": "false"}})"}) {
    // SCOPED_TRACE prints the document that produced a failure.
    SCOPED_TRACE(text);
    const RegistryView view(parse_fixture(text));
    const RoutingSettings& routing = view.routing();
    EXPECT_EQ(routing.nvidia_admission, main::AdmissionMode::kPaced);
    EXPECT_EQ(routing.max_attempts, 4u);
    EXPECT_FALSE(routing.session_affinity);
    // The pool value "a" is not an array, so no pool is kept.
    EXPECT_TRUE(routing.profile_pools.empty());
    EXPECT_FALSE(routing.model_rotation.enabled);
    EXPECT_EQ(routing.model_rotation.cooldown_seconds, 90u);
    EXPECT_EQ(routing.model_rotation.max_models, 3u);
    EXPECT_EQ(routing.retry_initial_seconds, 60.0);
    EXPECT_EQ(routing.retry_max_seconds, 900.0);
    EXPECT_EQ(routing.queue_capacity, 1024u);
    // The text "false" is not the boolean false. loopback_without_key stays off; only a real false
    // for "require_api_key" turns it on.
    EXPECT_FALSE(routing.loopback_without_key);
    EXPECT_EQ(view.active_profile(), "default");
  }
}

TEST(RegistryView, ConfiguredRoutingValuesAreRead) {
  const RegistryView view(parse_fixture(R"({
    "active_profile": "lab",
    "routing": {"admission_mode": "responsive", "max_attempts": 7, "session_affinity": true,
                "model_rotation": {"enabled": true, "candidates": ["a", 3, "b"],
                                   "cooldown_seconds": 5, "max_models": 2},
                "profile_pools": {"nv": ["a", 1, null, "b", {"name": "c"}, ["d"], "a", true, ""]}},
    "retry": {"initial_seconds": 0.5, "max_seconds": 1e300},
    "router": {"queue_capacity": 8, "require_api_key": false}
  })"));
  const RoutingSettings& routing = view.routing();
  EXPECT_EQ(view.active_profile(), "lab");
  EXPECT_EQ(routing.nvidia_admission, main::AdmissionMode::kResponsive);
  EXPECT_EQ(routing.max_attempts, 7u);
  EXPECT_TRUE(routing.session_affinity);
  EXPECT_TRUE(routing.model_rotation.enabled);
  // The candidate 3 is dropped because only strings are kept.
  EXPECT_EQ(routing.model_rotation.candidates, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(routing.model_rotation.cooldown_seconds, 5u);
  EXPECT_EQ(routing.model_rotation.max_models, 2u);
  // A pool keeps its texts in order, duplicates included; other items are skipped.
  EXPECT_EQ(routing.profile_pools.at("nv"), (std::vector<std::string>{"a", "b", "a", ""}));
  EXPECT_EQ(routing.retry_initial_seconds, 0.5);
  // The document asks for 1e300 seconds; the view clamps it to 86,400, one day.
  EXPECT_EQ(routing.retry_max_seconds, 86'400.0) << "held to the longest wait honoured";
  EXPECT_EQ(routing.queue_capacity, 8u);
  // This is the inverse of "require_api_key": false.
  EXPECT_TRUE(routing.loopback_without_key);
}

// A fault is kept with its profile, not raised at load: the build reports it at its own step.
TEST(RegistryView, ProfileFaultsAreKeptForTheBuild) {
  // There are four profiles. bad-kind names an unknown provider. bad-proxy puts credentials inside
  // the proxy URL. bad-header gives x-a both a literal value and an environment source. fine uses
  // a different name for each source.
  const RegistryView view(parse_fixture(R"({"profiles": {
    "bad-kind": {"provider": "mystery"},
    "bad-proxy": {"provider": "compatible", "base_url": "http://127.0.0.1:9/v1",
                  "proxy": {"mode": "url", "url": "http://user:pw@proxy:8080"}},
    "bad-header": {"provider": "compatible", "base_url": "http://127.0.0.1:9/v1",
                   "headers": {"x-a": "fine"}, "header_env": {"x-a": "SOME_VAR"}},
    "fine": {"provider": "compatible", "base_url": "http://127.0.0.1:9/v1",
             "headers": {"x-a": "fine"}, "header_env": {"x-b": "SOME_VAR"}}
  }})"));
  ASSERT_NE(view.profile("bad-kind"), nullptr);
  EXPECT_TRUE(view.profile("bad-kind")->settings_fault.has_value());
  // A proxy fault stays on the proxy settings; it does not become a fault of the whole profile.
  EXPECT_EQ(view.profile("bad-proxy")->settings_fault, std::nullopt);
  EXPECT_EQ(view.profile("bad-proxy")->proxy.fault,
            "Proxy credentials require an environment reference");
  EXPECT_EQ(view.profile("bad-header")->headers.fault,
            "Each additional header must have one source");
  const ProfileSettings& fine = *view.profile("fine");
  EXPECT_EQ(fine.headers.fault, std::nullopt);
  ASSERT_EQ(fine.headers.sources.size(), 2u);
  // fine's literal x-a comes first, so its environment-sourced x-b is the second source.
  EXPECT_EQ(fine.headers.sources[1].name, "x-b");
  EXPECT_EQ(fine.account_id, "fine") << "a compatible profile is its own account";
  EXPECT_EQ(fine.requests_per_minute, 0u) << "a local compatible endpoint is not paced";
  // An unknown profile name gives a null pointer, not an error.
  EXPECT_EQ(view.profile("missing"), nullptr);
}

// Each profile sees only its provider's models, made once per snapshot and shared where equal.
TEST(RegistryView, ProviderRegistriesAreMadeOnceAndShared) {
  // Two NVIDIA profiles, one compatible profile and one with an unknown provider. Each model is
  // tied to one profile.
  const RegistryView view(parse_fixture(R"({
    "profiles": {
      "nv-a": {"provider": "nvidia"}, "nv-b": {"provider": "nvidia"},
      "lab": {"provider": "compatible", "base_url": "http://127.0.0.1:9/v1"},
      "bad": {"provider": "mystery"}
    },
    "models": {"nv-model": {"connection_profile": "nv-a"},
               "lab-model": {"connection_profile": "lab"}}
  })"));
  const auto& nv_a = view.profile("nv-a")->provider_registry;
  ASSERT_NE(nv_a, nullptr);
  // This compares pointers, so both profiles hold the very same object. nv-b's copy therefore
  // lists nv-model even though only nv-a names it.
  EXPECT_EQ(nv_a, view.profile("nv-b")->provider_registry) << "one copy for every NVIDIA profile";
  EXPECT_TRUE((*nv_a)["models"].contains("nv-model"));
  EXPECT_FALSE((*nv_a)["models"].contains("lab-model"));
  const auto& lab = view.profile("lab")->provider_registry;
  ASSERT_NE(lab, nullptr);
  EXPECT_TRUE((*lab)["models"].contains("lab-model"));
  EXPECT_FALSE((*lab)["models"].contains("nv-model"));
  // A profile with an unknown provider gets no registry.
  EXPECT_EQ(view.profile("bad")->provider_registry, nullptr);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
