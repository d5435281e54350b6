/*
 * Works out whether each model in a status block could take traffic now, through a profile's
 * routing pool. It combines rotation's recorded state for the model with how the pool's accounts
 * stand at this moment. pool_groups gathers the pool's entries by account. judge_pool counts the
 * groups that can take the model at once and finds the shortest wait among the rest. decide then
 * picks the effective state, and annotate_model writes both the observed and the effective values.
 * The clock is read once, so every model is judged at the same instant.
 */
#include "main/handlers/model_availability.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/saturating.hpp"

namespace pellorin::main {
namespace {

using platform::find_member;
using platform::Json;
using platform::string_member;

// The entries of the pool that share one account, by account key in byte order.
using AccountGroups = std::map<std::string, std::vector<const Json*>>;

// The account id when it is a non-empty text, else the profile name, so that two profiles of one
// account count once and an entry without an account still counts on its own.
std::string account_key(const Json& entry) {
  // An empty account id falls through to the profile name, so entries with blank ids do not merge
  // into one group.
  if (auto account = string_member(entry, "account_id"); account && !account->empty()) {
    return std::string(*account);
  }
  if (auto profile = string_member(entry, "connection_profile")) return std::string(*profile);
  return "unknown";
}

AccountGroups pool_groups(std::span<const Json> entries, const config::RegistryView& registry,
                          std::string_view profile) {
  const auto& pools = registry.routing().profile_pools;
  const auto pool = pools.find(profile);
  // A profile with no pool entry stands as a pool of itself.
  const std::vector<std::string> members =
      pool != pools.end() ? pool->second : std::vector<std::string>{std::string(profile)};
  AccountGroups groups;
  for (const Json& entry : entries) {
    const auto name = string_member(entry, "connection_profile");
    // Entries without a text connection_profile, or naming a profile outside the pool, are left
    // out of every group.
    if (name && std::ranges::find(members, *name) != members.end()) {
      groups[account_key(entry)].push_back(&entry);
    }
  }
  return groups;
}

double number_or_zero(const Json* value) {
  return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

// Not below 0: NaN and negative waits are no wait.
double at_least_zero(double seconds) { return seconds > 0.0 ? seconds : 0.0; }

// The longest cooldown of `model` among the entry's model cooldowns.
double model_cooldown_seconds(const Json& entry, const std::string& model) {
  double longest = 0.0;
  const Json* cooldowns = find_member(entry, "model_cooldowns");
  if (cooldowns == nullptr || !cooldowns->is_array()) return longest;
  for (const Json& cooldown : *cooldowns) {
    // Records for other models are skipped, and a negative seconds value never beats the starting
    // 0.
    if (!platform::is_string_equal_to(find_member(cooldown, "model"), model)) continue;
    const Json* seconds = find_member(cooldown, "retry_after_seconds");
    if (seconds == nullptr || !seconds->is_number()) continue;
    const double value = seconds->get<double>();
    if (!std::isnan(value)) longest = std::max(longest, value);
  }
  return longest;
}

// Whole seconds, a fraction counting as a full second, in milliseconds; both steps stop at the
// largest count instead of wrapping.
std::uint64_t wait_milliseconds(double seconds) {
  // Worked example: 1.2 seconds ceils to 2, giving 2000 ms. A value at or above 2^64 saturates
  // before the cast, which would otherwise be undefined. NaN fails both comparisons and yields 0.
  constexpr double kBeyondLargest = 18446744073709551616.0;  // 2^64
  const double whole = std::ceil(seconds);
  std::uint64_t count = 0;
  if (whole >= kBeyondLargest) {
    count = std::numeric_limits<std::uint64_t>::max();
  } else if (whole > 0.0) {
    count = static_cast<std::uint64_t>(whole);
  }
  return platform::saturating_mul(count, 1000);
}

struct PoolVerdict {
  std::uint64_t eligible = 0;
  std::optional<std::uint64_t> earliest_wait_ms;
  std::set<std::string> reasons;
};

std::uint64_t earlier(const std::optional<std::uint64_t>& current, std::uint64_t wait) {
  return current ? std::min(*current, wait) : wait;
}

// An account group is eligible when any of its entries has no wait; otherwise its shortest
// positive wait feeds the pool's earliest wait. Reasons are gathered from every entry that was not
// usable at once, even inside groups that end up eligible.
PoolVerdict judge_pool(const AccountGroups& groups, const std::string& model) {
  PoolVerdict verdict;
  for (const auto& [account, entries] : groups) {
    bool usable = false;
    std::optional<std::uint64_t> group_wait;
    for (const Json* entry : entries) {
      if (!platform::is_json_true(find_member(*entry, "key_available"))) {
        verdict.reasons.insert("credential_unavailable");
        continue;
      }
      if (auto reason = string_member(*entry, "unavailable_reason")) {
        verdict.reasons.emplace(*reason);
        continue;
      }
      const double admission =
          at_least_zero(number_or_zero(find_member(*entry, "retry_after_seconds")));
      const double cooldown = model_cooldown_seconds(*entry, model);
      // The entry waits for the longer of its admission wait and the model cooldown. For example,
      // 0.5 s and 3 s give 3000 ms. Any positive cooldown labels the wait account_model_cooldown,
      // even when the admission wait is longer.
      const std::uint64_t wait = wait_milliseconds(std::max(admission, cooldown));
      if (wait == 0) {
        usable = true;
        continue;
      }
      group_wait = earlier(group_wait, wait);
      verdict.reasons.insert(cooldown > 0.0 ? "account_model_cooldown" : "account_admission_wait");
    }
    if (usable) {
      ++verdict.eligible;
    } else if (group_wait) {
      verdict.earliest_wait_ms = earlier(verdict.earliest_wait_ms, *group_wait);
    }
  }
  return verdict;
}

struct Decision {
  std::string state;
  bool available = false;
  std::optional<std::uint64_t> delay_ms;
};

// Retired always wins. A recorded backoff with time left stays backoff. An eligible account makes
// the model available, and an expired backoff then reads as retryable. With no eligible account, a
// pool wait gives backoff for that long. With no wait at all, the state is unavailable, or unknown
// when the pool had no entries.
Decision decide(const std::string& observed, std::uint64_t remaining_backoff_ms,
                const PoolVerdict& verdict, bool has_groups) {
  const std::optional<std::uint64_t>& wait = verdict.earliest_wait_ms;
  if (observed == "retired") return {"retired", false, std::nullopt};
  if (observed == "backoff" && remaining_backoff_ms > 0) {
    // Accounts never shorten a model's backoff; they lengthen it only when none can take it.
    const bool accounts_later = verdict.eligible == 0 && wait && *wait > remaining_backoff_ms;
    return {"backoff", false, accounts_later ? *wait : remaining_backoff_ms};
  }
  if (verdict.eligible > 0) return {observed == "backoff" ? "retryable" : observed, true, {}};
  if (wait) return {"backoff", false, *wait};
  return {has_groups ? "unavailable" : "unknown", false, std::nullopt};
}

void annotate_model(Json& health, const std::string& model, const AccountGroups& groups,
                    std::uint64_t now_ms) {
  const auto recorded_state = string_member(health, "state");
  const std::string observed = recorded_state ? std::string(*recorded_state) : "unknown";
  const Json* recorded_retry = find_member(health, "retry_at_ms");
  // The recorded retry is copied now because recorded_retry points into health, whose retry_at_ms
  // is overwritten below.
  const Json observed_retry = recorded_retry != nullptr ? *recorded_retry : Json(nullptr);
  const std::uint64_t remaining =
      platform::saturating_sub(platform::as_unsigned(recorded_retry).value_or(0), now_ms);

  const PoolVerdict verdict = judge_pool(groups, model);
  const Decision decision = decide(observed, remaining, verdict, !groups.empty());

  health["observed_state"] = observed;
  health["observed_retry_at_ms"] = observed_retry;
  health["state"] = decision.state;
  health["effective_state"] = decision.state;
  health["effective_available"] = decision.available;
  health["eligible_accounts"] = verdict.eligible;
  health["total_accounts"] = static_cast<std::uint64_t>(groups.size());
  health["availability_reasons"] = Json(verdict.reasons);
  health["retry_at_ms"] =
      decision.delay_ms ? Json(platform::saturating_add(now_ms, *decision.delay_ms)) : Json();
}

}  // namespace

void annotate_model_availability(Json& block, std::span<const Json> entries,
                                 const config::RegistryView& registry, std::string_view profile,
                                 const platform::Clock& clock) {
  const std::uint64_t now_ms = clock.unix_ms();
  const AccountGroups groups = pool_groups(entries, registry, profile);
  Json* models = find_member(block, "models");
  // A block without an object models returns before the observation stamps, so it gets none.
  if (models == nullptr || !models->is_object()) return;
  for (auto& [model, health] : models->items()) {
    if (health.is_object()) annotate_model(health, model, groups, now_ms);
  }
  block["availability_observed_at_ms"] = now_ms;
  block["observation"] = kAvailabilityObservation;
}

}  // namespace pellorin::main
