// The local pacing limit of a connection profile.
#include "config/pacing_limit.hpp"

#include <gtest/gtest.h>

namespace pellorin::config {
namespace {

using platform::Json;

struct Case {
  const char* name;
  const char* registry;
  const char* profile;
  ProviderKind kind;
  std::uint64_t expected;
};

TEST(EffectiveRequestsPerMinute, Table) {
  constexpr auto kNv = ProviderKind::kNvidia;
  constexpr auto kOr = ProviderKind::kOpenRouter;
  constexpr auto kCo = ProviderKind::kCompatible;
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_requests_per_minute(Json::parse(c.registry), c.profile, c.kind),
              c.expected);
  }
}

}  // namespace
}  // namespace pellorin::config
