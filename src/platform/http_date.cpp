/*
 * Parses HTTP dates in their three accepted forms into SystemTime, and formats an instant as
 * IMF-fixdate. Each reader walks the text with a Cursor, whose reads consume input only on a
 * match, and fills a Fields record whose numbers stay unchecked until to_system_time tests the
 * ranges and the calendar. parse_http_date tries IMF-fixdate, then RFC 850, then asctime; the
 * first reader that matches the whole text wins. Only RFC 850 needs the current time, to pick a
 * century for its two-digit year. Formatting splits the instant with chrono calendar types and
 * writes zero-padded digits itself, with no locale.
 */
#include "platform/http_date.hpp"

#include <array>
#include <tuple>

namespace pellorin::platform {
namespace {

using namespace std::chrono;

// Indexed by weekday::c_encoding() (Sunday is 0).
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// Used only by the RFC 850 reader, in the same weekday order as kDayNames.
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// A month's index is its number minus one: month() returns i + 1 and format_http_date subtracts 1.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Numbers exactly as read; hour, minute, second and the date are validated only in to_system_time.
struct Fields {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Reads the grammar's tokens left to right; every read consumes only on success.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool literal(std::string_view token) {
    if (!rest_.starts_with(token)) {
      return false;
    }
    rest_.remove_prefix(token.size());
    return true;
  }

  template <std::size_t N>
  bool one_of(const std::array<std::string_view, N>& names) {
    for (auto name : names) {
      if (literal(name)) {
        return true;
      }
    }
    return false;
  }

  // Exactly `count` ASCII digits.
  std::optional<int> digits(std::size_t count) {
    // Fails without consuming when too few characters remain or any of them is not a digit,
    // because remove_prefix runs only after the whole loop succeeds.
    if (rest_.size() < count) {
      return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  std::optional<unsigned> month() {
    // A failed literal leaves the cursor where it was, so each of the twelve names is tried from
    // the same position.
    for (unsigned i = 0; i < kMonthNames.size(); ++i) {
      if (literal(kMonthNames[i])) {
        return i + 1;
      }
    }
    return std::nullopt;
  }

  // hour ":" minute ":" second, two digits each; ranges are checked later.
  bool time_of_day(Fields& fields) {
    auto hour = digits(2);
    if (!hour || !literal(":")) {
      return false;
    }
    auto minute = digits(2);
    if (!minute || !literal(":")) {
      return false;
    }
    auto second = digits(2);
    if (!second) {
      return false;
    }
    fields.hour = *hour;
    fields.minute = *minute;
    fields.second = *second;
    return true;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Fields> read_imf_fixdate(std::string_view text) {
  Cursor in(text);
  Fields fields;
  if (!in.one_of(kDayNames) || !in.literal(", ")) {
    return std::nullopt;
  }
  auto day = in.digits(2);
  if (!day || !in.literal(" ")) {
    return std::nullopt;
  }
  auto month = in.month();
  if (!month || !in.literal(" ")) {
    return std::nullopt;
  }
  auto year = in.digits(4);
  if (!year || !in.literal(" ") || !in.time_of_day(fields)) {
    return std::nullopt;
  }
  if (!in.literal(" GMT") || !in.at_end()) {
    return std::nullopt;
  }
  fields.year = *year;
  fields.month = *month;
  fields.day = static_cast<unsigned>(*day);
  return fields;
}

// "Sun Nov  6 08:49:37 1994", the day also as "06".
std::optional<Fields> read_asctime(std::string_view text) {
  Cursor in(text);
  Fields fields;
  if (!in.one_of(kDayNames) || !in.literal(" ")) {
    return std::nullopt;
  }
  auto month = in.month();
  if (!month || !in.literal(" ")) {
    return std::nullopt;
  }
  // After "Nov " a second space marks the padded form "Nov  6", read as one digit; otherwise two
  // digits are required, as in "Nov 06". "Nov 6" fails, because a lone digit is not two.
  auto day = in.literal(" ") ? in.digits(1) : in.digits(2);
  if (!day || !in.literal(" ") || !in.time_of_day(fields) || !in.literal(" ")) {
    return std::nullopt;
  }
  auto year = in.digits(4);
  if (!year || !in.at_end()) {
    return std::nullopt;
  }
  fields.year = *year;
  fields.month = *month;
  fields.day = static_cast<unsigned>(*day);
  return fields;
}

// The century of a two-digit year: the latest year ending in those digits whose date is not more
// than 50 years after now. Compared field by field, so a day that exists only in some candidate
// years (29 Feb) does not get in the way; validity is checked once the year is fixed.
int resolve_two_digit_year(int two_digits, const Fields& fields, SystemTime now) {
  // years(50) is fifty average Gregorian years; near the end of SystemTime's range the horizon is
  // clamped to max() rather than overflowing.
  const auto horizon_span = duration_cast<SystemTime::duration>(years(50));
  const SystemTime horizon =
      now > SystemTime::max() - horizon_span ? SystemTime::max() : now + horizon_span;
  const auto horizon_seconds = floor<seconds>(horizon);
  const auto horizon_day = floor<days>(horizon_seconds);
  const year_month_day limit_date{horizon_day};
  const hh_mm_ss limit_time{horizon_seconds - horizon_day};
  const auto limit = std::make_tuple(
      static_cast<int>(limit_date.year()), static_cast<unsigned>(limit_date.month()),
      static_cast<unsigned>(limit_date.day()), static_cast<int>(limit_time.hours().count()),
      static_cast<int>(limit_time.minutes().count()),
      static_cast<int>(limit_time.seconds().count()));

  // Example: with now in 2024, century_start is 2000 and the limit is about 2074. For "94" the
  // candidates are 2194, then 2094, then 1994, which is kept. For "24" the candidates are 2124,
  // then 2024, which is kept. Tuples compare year first, then month, day and time.
  const int century_start = static_cast<int>(year_month_day{floor<days>(now)}.year()) / 100 * 100;
  int candidate = century_start + 100 + two_digits;
  while (std::make_tuple(candidate, fields.month, fields.day, fields.hour, fields.minute,
                         fields.second) > limit) {
    candidate -= 100;
  }
  return candidate;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Fields> read_rfc850(std::string_view text, SystemTime now) {
  Cursor in(text);
  Fields fields;
  if (!in.one_of(kLongDayNames) || !in.literal(", ")) {
    return std::nullopt;
  }
  auto day = in.digits(2);
  if (!day || !in.literal("-")) {
    return std::nullopt;
  }
  auto month = in.month();
  if (!month || !in.literal("-")) {
    return std::nullopt;
  }
  auto year = in.digits(2);
  if (!year || !in.literal(" ") || !in.time_of_day(fields)) {
    return std::nullopt;
  }
  if (!in.literal(" GMT") || !in.at_end()) {
    return std::nullopt;
  }
  // Month, day and time are stored before the year is resolved, because resolve_two_digit_year
  // compares them against the limit.
  fields.month = *month;
  fields.day = static_cast<unsigned>(*day);
  fields.year = resolve_two_digit_year(*year, fields, now);
  return fields;
}

std::optional<SystemTime> to_system_time(const Fields& fields) {
  // Only upper bounds are needed, because digits() never yields a negative value.
  if (fields.hour > 23 || fields.minute > 59 || fields.second > 60) {
    return std::nullopt;
  }
  const year_month_day date{year{fields.year}, month{fields.month}, day{fields.day}};
  if (!date.ok()) {
    return std::nullopt;
  }
  // Turns a leap second into 59 of the same minute, so 23:59:60 stays on its day rather than
  // moving to the next.
  const int second = fields.second == 60 ? 59 : fields.second;
  const sys_seconds at =
      sys_days(date) + hours(fields.hour) + minutes(fields.minute) + seconds(second);
  // SystemTime counts nanoseconds in 64 bits: roughly the years 1678 to 2261.
  const auto earliest = ceil<seconds>(SystemTime::min());
  const auto latest = floor<seconds>(SystemTime::max());
  // earliest and latest are whole seconds inside the nanosecond range, so the conversion back to
  // SystemTime cannot overflow.
  if (at < earliest || at > latest) {
    return std::nullopt;
  }
  return SystemTime(at);
}

// Writes the value in decimal, left-padded with zeros to at least `width`. For example, 7 with
// width 2 fills the buffer as "7","0" and comes out reversed as "07". The do-while emits one digit
// even for 0, and 20 bytes hold any long long's 19 digits.
void append_digits(std::string& out, long long value, int width) {
  char buffer[20];
  int count = 0;
  do {
    buffer[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || count < width);
  while (count > 0) {
    out.push_back(buffer[--count]);
  }
}

}  // namespace

// The forms differ in their separators (", " after a short name, ", " after a long name, " " after
// a short name), so at most one reader can consume the whole text.
std::optional<SystemTime> parse_http_date(std::string_view text, SystemTime now) {
  std::optional<Fields> fields = read_imf_fixdate(text);
  if (!fields) {
    fields = read_rfc850(text, now);
  }
  if (!fields) {
    fields = read_asctime(text);
  }
  if (!fields) {
    return std::nullopt;
  }
  return to_system_time(*fields);
}

std::optional<SystemTime> parse_http_date(std::string_view text) {
  return parse_http_date(text, system_clock().system_now());
}

std::string format_http_date(SystemTime time) {
  const auto whole = floor<seconds>(time);
  const auto day_point = floor<days>(whole);
  const year_month_day date{day_point};
  const hh_mm_ss clock{whole - day_point};
  std::string out;
  // 29 is the length of an IMF-fixdate with a four-digit year; longer years only grow the string.
  out.reserve(29);
  // The weekday is derived from the date itself, so the name always agrees with the numeric
  // fields.
  out += kDayNames[weekday{day_point}.c_encoding()];
  out += ", ";
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back(' ');
  out += kMonthNames[static_cast<unsigned>(date.month()) - 1];
  out.push_back(' ');
  // The width is a minimum: year 999 becomes "0999", and a five-digit year is written in full.
  append_digits(out, static_cast<int>(date.year()), 4);
  out.push_back(' ');
  append_digits(out, clock.hours().count(), 2);
  out.push_back(':');
  append_digits(out, clock.minutes().count(), 2);
  out.push_back(':');
  append_digits(out, clock.seconds().count(), 2);
  out += " GMT";
  return out;
}

}  // namespace pellorin::platform
