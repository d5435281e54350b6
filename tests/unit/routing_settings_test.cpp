// Settings read from the registry per request.
#include "scheduler/routing_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/registry_view.hpp"
#include "platform/json.hpp"
#include "support/fixtures.hpp"

namespace pellorin {
namespace {
namespace PELLORIN_TEST_FILE {

using config::ProviderKind;
using main::AdmissionMode;
using platform::Json;

// Only kNvidia takes the configured mode; kOpenRouter and kCompatible stay kPaced even under
// "adaptive". For kNvidia, kPaced is also the fallback when routing is missing, when routing is
// not an object, and when admission_mode is "unlimited", so that value is not taken from the
// registry.
TEST(AdmissionModeForProvider, OnlyNvidiaFollowsTheConfiguration) {
  struct Case {
    const char* registry;
    ProviderKind kind;
    AdmissionMode mode;
  };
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
    EXPECT_EQ(main::admission_mode_for_provider(
                  config::RegistryView(testing::parse_fixture(c.registry)), c.kind),
              c.mode);
  }
}

// The compatible profile with a localhost base_url and the one with requests_per_minute 0 both
// come out kUnlimited. The remote compatible profile without a limit stays kPaced, and the empty
// nvidia profile follows the registry's "adaptive".
TEST(RouteAdmissionMode, CompatibleWithoutLocalLimitIsUnlimited) {
  const config::RegistryView registry(testing::parse_fixture(R"({
    "routing": {"admission_mode": "adaptive"},
    "profiles": {
      "local": {"provider": "compatible", "base_url": "http://localhost:8080/v1"},
      "zero": {"provider": "compatible", "base_url": "https://example.com/v1",
               "requests_per_minute": 0},
      "remote": {"provider": "compatible", "base_url": "https://example.com/v2"},
      "nv": {}
    }
  })"));
  EXPECT_EQ(main::route_admission_mode(registry, ProviderKind::kCompatible, "local"),
            AdmissionMode::kUnlimited);
  EXPECT_EQ(main::route_admission_mode(registry, ProviderKind::kCompatible, "zero"),
            AdmissionMode::kUnlimited);
  EXPECT_EQ(main::route_admission_mode(registry, ProviderKind::kCompatible, "remote"),
            AdmissionMode::kPaced);
  EXPECT_EQ(main::route_admission_mode(registry, ProviderKind::kNvidia, "nv"),
            AdmissionMode::kAdaptive);
}

// Looks the model up by exact name or by alias. It returns nullopt when nothing matches, and
// otherwise the entry's connection_profile, which may itself be nullopt.
std::optional<std::string> connection_profile_of(const Json& registry, std::string_view model) {
  const config::RegistryView view(registry);
  const config::ModelSettings* entry = view.model_or_alias(model);
  return entry == nullptr ? std::nullopt : entry->connection_profile;
}

// "shared" is an alias of both b-model and a-model, and a-model's "first" wins because its key
// sorts first, not because of where it is written. "other" exists as an exact entry, so plain's
// alias to it is ignored. A non-string profile reads as none, and the non-object "odd" entry does
// not break lookups of the others.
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
  const Case cases[] = {
      {"a-model", "first"},
      {"shared", "first"},      // two aliases: the key that sorts first decides
      {"other", std::nullopt},  // an exact entry without a profile wins over a matching alias
      {"numeric", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(connection_profile_of(registry, c.model), c.profile);
  }
  // A models value that is an array rather than an object finds nothing.
  EXPECT_EQ(connection_profile_of(testing::parse_fixture(R"({"models": []})"), "a-model"),
            std::nullopt);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin
