// The local pacing limit of a connection profile.
#include "config/pacing_limit.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// One case: the registry JSON, the profile asked for, the provider kind passed alongside it and
// the expected per-minute limit, where 0 means unpaced.
struct Case {
  const char* name;
  const char* registry;
  const char* profile;
  ProviderKind kind;
  std::uint64_t expected;
};

// The rules traced here: OpenRouter defaults to 20 and keeps its own declared value, ignoring both
// the registry-wide value and other profiles, while Nvidia defaults to 38 unless the registry
// declares a value. Profiles with the same account_id share a declared value, profiles without an
// account_id share the smallest declared among them, and a profile with an account is never
// lowered by those without one.
TEST(EffectiveRequestsPerMinute, Table) {
  constexpr auto kNv = ProviderKind::kNvidia;
  constexpr auto kOr = ProviderKind::kOpenRouter;
  constexpr auto kCo = ProviderKind::kCompatible;
  // Compatible profiles on localhost are unpaced, and on other hosts they take the registry value.
  // Compatible profiles with the same base_url are compared as exact text, so a trailing slash
  // splits them into two groups. Within a group the values combine in order by keeping the
  // smaller, except that a running zero is replaced by the next value: 0 then 10 gives 10, while
  // 10 then 0 gives 0.
  const Case cases[] = {
      {"openrouter default ignores the registry-wide value",
       R"({"requests_per_minute": 10, "profiles": {"o": {"provider": "openrouter"}}})", "o", kOr,
       20},
      {"openrouter keeps its own value whatever others declare",
       R"({"profiles": {"a": {"provider": "openrouter", "requests_per_minute": 1},
                        "o": {"provider": "openrouter", "requests_per_minute": 5}}})",
       "o", kOr, 5},
      {"nvidia general default", R"({"profiles": {"n": {}}})", "n", kNv, 38},
      {"nvidia registry-wide value", R"({"requests_per_minute": 12, "profiles": {"n": {}}})", "n",
       kNv, 12},
      {"same account shares the declared value",
       R"({"profiles": {"a": {"account_id": "x", "requests_per_minute": 30},
                        "b": {"account_id": "x"}}})",
       "b", kNv, 30},
      {"different account keeps the default",
       R"({"profiles": {"a": {"account_id": "x", "requests_per_minute": 30},
                        "b": {"account_id": "y"}}})",
       "b", kNv, 38},
      {"no account: smallest declared",
       R"({"profiles": {"a": {"requests_per_minute": 25}, "b": {"requests_per_minute": 30},
                        "c": {"account_id": "z"}}})",
       "b", kNv, 25},
      {"a profile with an account is not lowered by those without",
       R"({"profiles": {"a": {"requests_per_minute": 25}, "c": {"account_id": "z"}}})", "c", kNv,
       38},
      {"local compatible server is unpaced",
       R"({"profiles": {"l": {"provider": "compatible", "base_url": "http://localhost:8080/v1"}}})",
       "l", kCo, 0},
      {"compatible on a public host",
       R"({"requests_per_minute": 9,
           "profiles": {"l": {"provider": "compatible", "base_url": "https://api.example.com/v1"}}})",
       "l", kCo, 9},
      {"running zero takes the next declared value",
       R"({"profiles": {"a": {"provider": "compatible", "base_url": "https://h/v1", "requests_per_minute": 0},
                        "b": {"provider": "compatible", "base_url": "https://h/v1", "requests_per_minute": 10}}})",
       "a", kCo, 10},
      {"a declared zero after a value lowers it to zero",
       R"({"profiles": {"a": {"provider": "compatible", "base_url": "https://h/v1", "requests_per_minute": 10},
                        "b": {"provider": "compatible", "base_url": "https://h/v1", "requests_per_minute": 0}}})",
       "a", kCo, 0},
      {"a trailing slash makes base URLs differ",
       R"({"profiles": {"a": {"provider": "compatible", "base_url": "https://h/v1", "requests_per_minute": 10},
                        "b": {"provider": "compatible", "base_url": "https://h/v1/", "requests_per_minute": 3}}})",
       "a", kCo, 10},
      {"unknown profile: default lowered by unaccounted same-kind profiles",
       R"({"profiles": {"a": {"requests_per_minute": 7}, "b": {"account_id": "q", "requests_per_minute": 2}}})",
       "missing", kNv, 7},
      {"fractional and string limits count as absent",
       R"({"profiles": {"a": {"requests_per_minute": 12.5}, "b": {"requests_per_minute": "12"}}})",
       "a", kNv, 38},
      {"profiles with an invalid provider are skipped",
       R"({"profiles": {"a": {"provider": "mystery", "requests_per_minute": 1}, "n": {}}})", "n",
       kNv, 38},
  };
  // The kind is passed separately from the registry, which is how the unknown profile still gets
  // its kind's default, lowered by same-kind profiles without an account. Fractional and string
  // values count as undeclared, and a profile with an unknown provider is skipped entirely.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_requests_per_minute(Json::parse(c.registry), c.profile, c.kind),
              c.expected);
  }
}

// The same rules again, with the registry read through parse_fixture instead of Json::parse. The
// rows differ mainly in names and a few values, such as 3 in place of 2 for the profile with an
// account and a zero on the slashed endpoint.
TEST(EffectiveRequestsPerMinute, DefaultsAndSharedQuotas) {
  struct Case {
    const char* name;
    const char* registry;
    const char* profile;
    ProviderKind kind;
    std::uint64_t limit;
  };
  // Here the registry-wide 12 shows two things: a compatible server on localhost stays unpaced
  // even when a value is declared for the whole registry, and one on a public host takes that
  // value.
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
  // SCOPED_TRACE names the row, since all rows share one expectation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config::effective_requests_per_minute(testing::parse_fixture(c.registry), c.profile,
                                                    c.kind),
              c.limit);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
