// The one kind of notice the router leaves for the user: a provider answered with a rate limit.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "messages/message_store.hpp"
#include "platform/clock.hpp"

namespace pellorin::messages {

inline constexpr std::string_view kRateLimitKind = "provider_rate_limited";
inline constexpr std::string_view kRateLimitMessage =
    "Provider rate limit received. Requests wait behind the indicated model or account gate.";

struct RateLimitNotice {
  std::string provider;  // "nvidia", "openrouter" or "compatible"
  std::string target;    // base URL, plus "/models/<model>" for a per-model gate; not stored
  std::string account;
  std::string profile;
  std::string eta_source;  // how the retry time was obtained and what the gate covers
  double retry_delay_seconds = 0;
};

// A retry delay the store accepts: finite and not negative.
bool is_valid_retry_delay(double seconds);

// Posts or refreshes the notice of one provider, target and account, and saves the store. A
// save failure becomes the store's error. A read notice posted again before its earlier retry
// time stays read. Fails with "Invalid retry ETA" (a delay that is not finite or is negative;
// nothing changes) or the save's error.
std::expected<void, std::string> post_rate_limit_notice(
    MessageStore& store, const RateLimitNotice& notice,
    const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::messages
