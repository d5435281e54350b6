/*
 * Changes a model's Health entry in the recovery store, either from a failure status or from
 * healthy traffic. Each change is made under the store's state lock and persisted before the lock
 * is released. A failure's retry time comes from retry_at_ms. A healthy mark compares its traffic
 * time with the entry's updated_at_ms so that stale marks are skipped.
 */
#include "model_rotation/health_transitions.hpp"

#include <limits>
#include <variant>

namespace pellorin::model_rotation {
namespace {

constexpr std::uint16_t kGone = 410;

std::uint64_t retry_at_ms(std::uint64_t now_ms, std::uint64_t cooldown_seconds) {
  std::uint64_t cooldown_ms = 0;
  std::uint64_t at = 0;
  // Saturates instead of wrapping. A 30-second cooldown at now 1,000,000 ms gives 1,030,000, but a
  // product or sum past the 64-bit range gives the largest value, a backoff that never ends.
  if (__builtin_mul_overflow(cooldown_seconds, std::uint64_t{1000}, &cooldown_ms) ||
      __builtin_add_overflow(now_ms, cooldown_ms, &at)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return at;
}

std::uint64_t updated_at_ms(const Health& health) {
  return std::visit([](const auto& entry) { return entry.updated_at_ms; }, health);
}

bool is_healthy(const Health& health) {
  return std::holds_alternative<health::Responding>(health) ||
         std::holds_alternative<health::Available>(health);
}

}  // namespace

bool changes_model_health(std::uint16_t http_status) {
  switch (http_status) {
    case 404:
    case kGone:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::expected<void, std::string> mark_model_failure(ModelRecoveryStore& store,
                                                    std::string_view model,
                                                    std::uint64_t cooldown_seconds,
                                                    std::uint16_t http_status,
                                                    const platform::Clock& clock) {
  // Checked before the lock, so statuses such as 429 cost nothing.
  if (!changes_model_health(http_status)) return {};
  std::string name(model);
  auto data = store.state.lock();
  auto found = data->models.find(name);
  // Retirement is final for failures: only traffic that proves the model healthy undoes it.
  if (found != data->models.end() && std::holds_alternative<health::Retired>(found->second)) {
    return {};
  }
  const std::uint64_t now = clock.unix_ms();
  // A 410 stores the retirement with its status; every other accepted status becomes a backoff
  // that records that status.
  Health next = http_status == kGone
                    ? Health(health::Retired{now, kGone})
                    : Health(health::Backoff{now, retry_at_ms(now, cooldown_seconds), http_status});
  data->models.insert_or_assign(std::move(name), next);
  return persist_recovery_state(store, data);
}

std::expected<void, std::string> mark_model_healthy(ModelRecoveryStore& store,
                                                    std::string_view model, std::uint64_t since_ms,
                                                    bool complete, const platform::Clock& clock) {
  std::string name(model);
  auto data = store.state.lock();
  auto found = data->models.find(name);
  // A success that happened no later than the entry was written must not undo a failure recorded
  // after it (a slow reply arriving behind a newer 503).
  if (found != data->models.end() && !(complete && is_healthy(found->second)) &&
      since_ms <= updated_at_ms(found->second)) {
    return {};
  }
  const std::uint64_t now = clock.unix_ms();
  Health next = complete ? Health(health::Available{now}) : Health(health::Responding{now});
  data->models.insert_or_assign(std::move(name), next);
  return persist_recovery_state(store, data);
}

}  // namespace pellorin::model_rotation
