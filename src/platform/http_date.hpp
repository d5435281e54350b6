// HTTP dates: the three forms a recipient must accept, and the one form a sender writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace pellorin::platform {

// Parses one HTTP date, exactly as the grammar writes it (case-sensitive names, single spaces,
// no surrounding white space: the caller trims the field value):
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994"   (day as " 6" or "06")
// Fields are checked: the day must exist in its month and year, hour 0-23, minute 0-59,
// second 0-60. A leap second (60) is read as 59 of the same minute, because the system clock
// has no leap seconds and 59 keeps every other field of the date as written. The day name must
// be one of the seven names of its form but is not checked against the date: the numeric fields
// alone fix the instant. A two-digit RFC 850 year takes the century that puts the date no more
// than 50 years after `now` (the latest such year). Dates outside SystemTime's range give none.
std::optional<SystemTime> parse_http_date(std::string_view text, SystemTime now);

// As above, with the current time of the system clock.
std::optional<SystemTime> parse_http_date(std::string_view text);

// IMF-fixdate of the instant, whole seconds (rounded down), UTC; no locale is consulted.
std::string format_http_date(SystemTime time);

}  // namespace pellorin::platform
