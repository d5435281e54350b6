#include "pacing/retry_after.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "platform/http_date.hpp"
#include "platform/text.hpp"

namespace pellorin::scheduler {
namespace {

double clamp_wait(double seconds) { return std::min(seconds, kMaxRetryWaitSeconds); }

}  // namespace

std::optional<double> parse_retry_after(std::optional<std::string_view> value,
                                        const platform::Clock& clock) {
  if (!value) return std::nullopt;
  const std::string_view text = *value;
  if (platform::is_decimal_literal(text)) {
    const std::string_view body = text.starts_with('+') ? text.substr(1) : text;
    double seconds = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), seconds);
    if (error == std::errc::result_out_of_range && end == body.data() + body.size() &&
        !platform::decimal_literal_overflows(body)) {
      // Too small for a double rounds to zero, of either sign. Too large is no finite number at
      // all, so it is no wait either ("1e999" must not become the longest cooldown).
      return 0.0;
    }
    if (error == std::errc{} && end == body.data() + body.size() && std::isfinite(seconds) &&
        seconds >= 0) {
      return clamp_wait(seconds == 0 ? 0.0 : seconds);
    }
  }
  const platform::SystemTime now = clock.system_now();
  if (const auto date = platform::parse_http_date(text, now)) {
    if (*date <= now) return 0.0;
    return clamp_wait(std::chrono::duration<double>(*date - now).count());
  }
  return std::nullopt;
}

double rate_limit_wait_seconds(std::optional<double> retry_after, double initial_retry_seconds) {
  return retry_after ? clamp_wait(*retry_after) : initial_retry_seconds;
}

}  // namespace pellorin::scheduler
