#include "platform/http_date.hpp"

#include <gtest/gtest.h>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;

SystemTime unix_time(std::int64_t seconds) { return SystemTime{} + std::chrono::seconds(seconds); }

// 2026-06-15T00:00:00Z: dates are read relative to it where the form needs a "now".
const SystemTime kNow = unix_time(1781481600);

TEST(ParseHttpDate, ReadsEachFormToTheSameInstant) {
  struct Case {
    std::string text;
    std::int64_t unix_seconds;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Wed, 01 Jan 1800 00:00:00 GMT", -5364662400},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu Feb 29 12:00:00 2024", 1709208000},
      // A leap second reads as the 59th second of its minute.
      {"Sun, 06 Nov 1994 08:49:60 GMT", 784111799},
      {"Sunday, 06-Nov-94 08:49:60 GMT", 784111799},
      // The day name is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
      // The edges of what the system clock can hold.
      {"Fri, 11 Apr 2262 23:47:16 GMT", 9223372036},
      {"Tue, 21 Sep 1677 00:12:44 GMT", -9223372036},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_http_date(c.text, kNow);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, unix_time(c.unix_seconds)) << format_http_date(*parsed);
  }
}

TEST(ParseHttpDate, RefusesMalformedOrImpossibleDates) {
  const std::string_view refused[] = {
      "",
      "1994-11-06T08:49:37Z",
      "784111777",
      // Layout.
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov 1994 08:49 GMT",
      "Sun,06 Nov 1994 08:49:37 GMT",
      "Sun, 06  Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      "Sun, 06 Nov 1994 08:49:37 GMTX",
      "Sun, 06 Nov 19a4 08:49:37 GMT",
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov  6 08:49:37 94",
      "Sun Nov  6 08:49:37 1994 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37",
      // Names: exact case, and the form's own day-name length.
      "sun, 06 nov 1994 08:49:37 gmt",
      "SUN, 06 NOV 1994 08:49:37 GMT",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Fun, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",
      "Sunday Nov  6 08:49:37 1994",
      // Field ranges.
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Thu, 31 Nov 1994 08:49:37 GMT",
      "Wed, 29 Feb 2023 12:00:00 GMT",
      "Mon, 29 Feb 2100 12:00:00 GMT",
      "Sun, 32 Jan 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:61 GMT",
      "Sun Nov 31 08:49:37 1994",
      "Sunday, 31-Nov-94 08:49:37 GMT",
      // Beyond what the system clock holds.
      "Fri, 11 Apr 2262 23:47:17 GMT",
      "Tue, 21 Sep 1677 00:12:43 GMT",
      "Fri, 31 Dec 9999 23:59:59 GMT",
      "Sat, 01 Jan 0000 00:00:00 GMT",
  };
  for (auto text : refused) {
    EXPECT_FALSE(parse_http_date(text, kNow).has_value()) << '"' << text << '"';
  }
}

TEST(ParseHttpDate, TwoDigitYearIsNeverMoreThanFiftyYearsAhead) {
  struct Case {
    SystemTime now;
    std::string text;
    std::int64_t unix_seconds;
  };
  const SystemTime start_of_2099 = unix_time(4070908800);
  const Case cases[] = {
      {kNow, "Thursday, 01-Jan-26 00:00:00 GMT", 1767225600},   // 2026
      {kNow, "Wednesday, 01-Jan-76 00:00:00 GMT", 3345062400},  // 2076: less than 50 years on
      {kNow, "Friday, 31-Dec-76 00:00:00 GMT", 220838400},      // 1976: 2076 would be too far
      {kNow, "Saturday, 01-Jan-77 00:00:00 GMT", 220924800},    // 1977
      {kNow, "Saturday, 01-Jan-00 00:00:00 GMT", 946684800},    // 2000
      // Near a century's end the next century is the nearer one.
      {start_of_2099, "Saturday, 01-Jan-01 00:00:00 GMT", 4133980800},  // 2101
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_http_date(c.text, c.now);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, unix_time(c.unix_seconds)) << format_http_date(*parsed);
  }
}

TEST(ParseHttpDate, WithoutNowUsesTheSystemClock) {
  // 1994, not 2094, as long as the real clock reads earlier than November 2044.
  auto parsed = parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, unix_time(784111777)) << format_http_date(*parsed);
}

TEST(FormatHttpDate, WritesImfFixdateRoundingDown) {
  struct Case {
    SystemTime time;
    std::string text;
  };
  const Case cases[] = {
      {unix_time(784111777), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {unix_time(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {unix_time(1) + 999ms, "Thu, 01 Jan 1970 00:00:01 GMT"},
      {unix_time(-1), "Wed, 31 Dec 1969 23:59:59 GMT"},
      {unix_time(0) - 500ms, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {unix_time(1709208000), "Thu, 29 Feb 2024 12:00:00 GMT"},
      {unix_time(1767225600), "Thu, 01 Jan 2026 00:00:00 GMT"},
      {SystemTime::max(), "Fri, 11 Apr 2262 23:47:16 GMT"},
      {SystemTime::min(), "Tue, 21 Sep 1677 00:12:43 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_http_date(c.time), c.text);
  }
}

TEST(FormatHttpDate, ParsesBackToTheSameSecond) {
  // Steps of a prime number of seconds walk through every weekday, month, and time of day.
  for (std::int64_t t = -2208988800; t < 4102444800; t += 3'999'971) {
    const std::string text = format_http_date(unix_time(t));
    auto parsed = parse_http_date(text, kNow);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(*parsed, unix_time(t)) << text;
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
