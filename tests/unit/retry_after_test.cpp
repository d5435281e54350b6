#include "pacing/retry_after.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/registry_view.hpp"
#include "platform/http_date.hpp"

namespace pellorin {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;

TEST(RetryAfter, NumbersDatesAndGarbage) {
  platform::ManualClock clock;
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock.system_now());
  clock.set_system(now + 250ms);
  const auto ahead = now + 10s;
  const std::string imf = platform::format_http_date(ahead);  // e.g. "Sun, 06 Nov 1994 ..."
  struct Case {
    std::optional<std::string> text;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"0", 0.0},
      {"-0", 0.0},
      {"1.5", 1.5},
      {"2e1", 20.0},
      {"-3", std::nullopt},
      {" 5", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"soon", std::nullopt},
      {imf, 9.75},
      {platform::format_http_date(now - 100s), 0.0},
      // A far future is held to the longest wait rather than overflowing a duration.
      {"1e300", scheduler::kMaxRetryWaitSeconds},
      {"86400.5", scheduler::kMaxRetryWaitSeconds},
      {"86399.5", 86399.5},
      // A number too large for a double is no finite number: no wait, of either sign.
      {"1e999", std::nullopt},
      {"+1e999", std::nullopt},
      {"-1e999", std::nullopt},
      {"1797693134862315807937289714053034150799341327710537593113864269e300", std::nullopt},
      // Too small for a double is zero, and zero of either sign counts as 0.
      {"1e-400", 0.0},
      {"-1e-400", 0.0},
      {"0.0000", 0.0},
      {"0.000001e-400", 0.0},
      {"Fri, 31 Dec 2100 23:59:59 GMT", scheduler::kMaxRetryWaitSeconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    const auto got = scheduler::parse_retry_after(c.text, clock);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-6);
    }
  }
}

TEST(RetryAfter, ObsoleteDateForms) {
  platform::ManualClock clock;
  clock.set_system(*platform::parse_http_date("Sun, 06 Nov 1994 08:49:27 GMT"));
  for (const char* text : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    EXPECT_NEAR(scheduler::parse_retry_after(text, clock).value_or(-1), 10.0, 1e-9);
  }
}

// The registry's initial retry wait as the dispatcher reads it from the typed settings.
double wait_without_header(const char* registry) {
  return scheduler::rate_limit_wait_seconds(
      std::nullopt, config::RegistryView(Json::parse(registry)).routing().retry_initial_seconds);
}

TEST(RateLimitWait, FallsBackToRegistryThenSixty) {
  EXPECT_EQ(scheduler::rate_limit_wait_seconds(0.0, 7.0), 0.0);
  EXPECT_EQ(scheduler::rate_limit_wait_seconds(1.5, 7.0), 1.5);
  EXPECT_EQ(scheduler::rate_limit_wait_seconds(1e300, 7.0), scheduler::kMaxRetryWaitSeconds);
  EXPECT_EQ(wait_without_header(R"({"retry":{"initial_seconds":7}})"), 7.0);
  EXPECT_EQ(wait_without_header(R"({"retry":{"initial_seconds":2.5}})"), 2.5);
  EXPECT_EQ(wait_without_header(R"({"retry":{"initial_seconds":1e300}})"),
            scheduler::kMaxRetryWaitSeconds);
  for (const char* registry :
       {R"({})", R"({"retry":5})", R"({"retry":{}})", R"({"retry":{"initial_seconds":"7"}})"}) {
    EXPECT_EQ(wait_without_header(registry), 60.0) << registry;
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin
