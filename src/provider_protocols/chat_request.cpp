/*
 * Checks requests bound for native upstreams and turns the clock into Unix seconds.
 * check_native_request stops at the first failure, checking in order: the allowed top-level keys,
 * a string "model", the keys of "stream_options", then at most one output-token limit, which it
 * returns as an OutputBudget. unix_time_seconds measures the clock in 100-nanosecond ticks and
 * clamps times before 1970 to zero.
 */
#include "provider_protocols/chat_request.hpp"

#include <chrono>
#include <limits>
#include <ratio>

namespace pellorin::provider_protocols {
namespace {

using platform::find_member;
using platform::Json;

// The system clock as 100-nanosecond intervals since 1601-01-01 UTC, and the Unix epoch on it.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// This is the 11,644,473,600 seconds from 1601 to 1970, multiplied by kTicksPerSecond.
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;

bool is_positive_integer(const Json& value) {
  // Both unsigned and signed JSON integers are accepted. Zero, negative integers, floats and
  // non-numbers are all refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  return value.is_number_integer() && value.get<std::int64_t>() > 0;
}

}  // namespace

std::expected<void, std::string> reject_unlisted_fields(const Json& value,
                                                        std::span<const std::string_view> allowed,
                                                        std::string_view context) {
  if (!value.is_object()) return std::unexpected(std::string(context) + " must be an object");
  if (const std::string* key = platform::first_unlisted_key(value, allowed)) {
    return std::unexpected("Unsupported " + std::string(context) + " field: " + *key);
  }
  return {};
}

std::expected<OutputBudget, std::string> check_native_request(const Json& request) {
  if (auto fields = reject_unlisted_fields(request, kChatRequestFields, "chat request"); !fields) {
    return std::unexpected(fields.error());
  }
  if (auto model = require_string_field(request, "model"); !model) {
    return std::unexpected(model.error());
  }
  if (const Json* options = find_member(request, "stream_options")) {
    if (auto fields = reject_unlisted_fields(*options, kStreamOptionsFields, "stream options");
        !fields) {
      return std::unexpected(fields.error());
    }
  }
  const Json* max_tokens = find_member(request, "max_tokens");
  const Json* max_completion_tokens = find_member(request, "max_completion_tokens");
  // Giving both fields is refused even when their values are equal.
  if (max_tokens != nullptr && max_completion_tokens != nullptr) {
    return std::unexpected(std::string("Specify one output token limit"));
  }
  const Json* limit = max_tokens != nullptr ? max_tokens : max_completion_tokens;
  if (limit == nullptr) return OutputBudget();
  if (!is_positive_integer(*limit)) {
    return std::unexpected(std::string("Output token limit must be positive"));
  }
  // A signed value is known to be positive here, so reading it as uint64_t keeps its value.
  return OutputBudget(limit->get<std::uint64_t>());
}

std::uint64_t unix_time_seconds(const platform::Clock& clock) {
  // Read as a count since 1601 so that times at or before 1970 end at 0 instead of wrapping.
  const std::int64_t since_unix =
      std::chrono::duration_cast<Ticks>(clock.system_now().time_since_epoch()).count();
  // Adding the offset would overflow int64, so the seconds come straight from since_unix instead.
  if (since_unix > std::numeric_limits<std::int64_t>::max() - kUnixEpochTicks) {
    return static_cast<std::uint64_t>(since_unix / kTicksPerSecond);
  }
  const std::int64_t ticks = since_unix + kUnixEpochTicks;
  // Any time before the epoch gives 0. Division alone would not do this: one second before 1970 is
  // -10,000,000 ticks, which divides to -1 and would wrap when cast. Example: since_unix =
  // 25,000,000 gives 2.
  if (ticks <= kUnixEpochTicks - 1) return 0;
  return static_cast<std::uint64_t>((ticks - kUnixEpochTicks) / kTicksPerSecond);
}

}  // namespace pellorin::provider_protocols
