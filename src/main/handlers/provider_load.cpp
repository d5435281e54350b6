/*
 * Builds the status report's load section from scheduler snapshots. summarize_provider_load drives
 * it. It snapshots every NVIDIA quota-domain store, the OpenRouter store and every opened
 * compatible endpoint store. LoadSum folds the first group into one account-pool summary and the
 * last into one connection summary, and the token-count gate's live counters are added beside
 * them. Totals of "active" and "queued" are then taken across the four summaries. Each wait
 * honours the cancel token, and the first cancellation ends the whole summary with no partial
 * result.
 */
#include "main/handlers/provider_load.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "pacing/status_snapshot.hpp"
#include "pacing/wait_seconds.hpp"
#include "platform/saturating.hpp"
#include "scheduler/routing_settings.hpp"

namespace pellorin::main {
namespace {

using platform::count_member;
using platform::Json;

// The report shows the OpenRouter store as every OpenRouter request is paced by default.
constexpr std::uint64_t kOpenRouterReportLimit = 20;

// The keys LoadSum totals for the account pool; each appears in the summary as 0 even when no
// status carries it, and the summed "queued" is later replaced by the native queue.
constexpr std::array<std::string_view, 9> kAccountPoolCounters = {"requests_last_minute",
                                                                  "queued",
                                                                  "active",
                                                                  "completed",
                                                                  "failed",
                                                                  "canceled",
                                                                  "total_queue_ms",
                                                                  "total_upstream_header_ms",
                                                                  "stream_bytes"};
// The smaller key set for compatible endpoints; other counters their statuses carry are not
// reported.
constexpr std::array<std::string_view, 5> kCompatibleCounters = {"active", "queued", "completed",
                                                                 "failed", "requests_last_minute"};

// Counters summed over scheduler statuses, and the longest wait among them. A status written by
// another version, or fed by a test, may hold anything: a counter that is not an unsigned integer
// adds 0, a wait that is not a number counts as 0.0 and a NaN wait is passed over, so one odd
// store neither hides nor poisons the others.
class LoadSum {
 public:
  // Seeds every key at 0 so members() lists each one even with no statuses and counter() always
  // finds it; keys_ only views the caller's array, which must outlive the sum.
  explicit LoadSum(std::span<const std::string_view> keys) : keys_(keys) {
    for (const std::string_view key : keys_) counters_[key] = 0;
  }

  void add(const Json& status) {
    for (const std::string_view key : keys_) {
      counters_[key] =
          platform::saturating_add(counters_[key], count_member(status, key).value_or(0));
    }
    // Example: waits 3.5, NaN and 10 leave 10. A negative wait never lowers the starting 0.0, and
    // an infinite one is kept, which members() turns into null.
    const Json* wait = platform::find_member(status, "retry_after_seconds");
    const double seconds = wait != nullptr && wait->is_number() ? wait->get<double>() : 0.0;
    if (!std::isnan(seconds)) longest_wait_ = std::max(longest_wait_, seconds);
  }

  // Throws std::out_of_range for a key that was not given to the constructor.
  std::uint64_t counter(std::string_view key) const { return counters_.at(key); }

  // The counters and "retry_after_seconds": at least 0.0, null only for an endless wait.
  Json::object_t members() const {
    Json::object_t out;
    for (const auto& [key, count] : counters_) out.emplace(key, count);
    out.emplace("retry_after_seconds", scheduler::seconds_or_null(longest_wait_));
    return out;
  }

 private:
  std::span<const std::string_view> keys_;
  // Keyed by the same views held in keys_, so lookups by those keys match without copying text.
  std::map<std::string_view, std::uint64_t> counters_;
  double longest_wait_ = 0.0;
};

// Each counter is read on its own with relaxed ordering, so the values in one summary may come
// from slightly different moments.
std::uint64_t load(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// The token-count gate has no rate store; its summary is read straight from the live queue
// counters, with the fixed concurrency limit and no retry wait.
Json token_count_load(const telemetry::QueueCounters& counters) {
  return Json::object_t{
      {"active", load(counters.active)},
      {"admission_mode", "bounded_concurrency"},
      {"canceled", load(counters.canceled)},
      {"completed", load(counters.completed)},
      {"concurrency_limit", scheduler::kTokenCountConcurrency},
      {"failed", load(counters.failed)},
      {"queued", load(counters.queued)},
  };
}

// Sums one key over the given summaries; a summary that lacks the key, or holds a non-integer
// there, adds 0. Every pointer must be non-null.
std::uint64_t total_of(std::string_view key, std::initializer_list<const Json*> summaries) {
  std::uint64_t total = 0;
  for (const Json* summary : summaries) {
    total = platform::saturating_add(total, count_member(*summary, key).value_or(0));
  }
  return total;
}

using Snapshots = std::expected<std::vector<Json>, platform::Cancelled>;

// The quota-domain registry is held only to take references to its stores; each snapshot then
// takes that store's own scheduler lock.
Snapshots account_pool_statuses(RouterState& state, std::uint64_t limit, AdmissionMode mode,
                                const platform::CancelToken& token, const platform::Clock& clock) {
  // Store pointers are copied while the registry is held, and the snapshots run after the block
  // releases it, so no scheduler lock is waited on under the registry lock.
  std::vector<scheduler::RateStatePtr> stores;
  {
    auto tables = state.dispatch.accounts->tables.lock(token);
    if (!tables) return std::unexpected(tables.error());
    for (const auto& [domain, store] : (*tables)->quota_domains) stores.push_back(store);
  }
  std::vector<Json> statuses;
  for (const scheduler::RateStatePtr& store : stores) {
    auto status = scheduler::status_snapshot(limit, *store, mode, token, clock);
    // A cancellation drops the statuses already taken.
    if (!status) return std::unexpected(status.error());
    statuses.push_back(std::move(*status));
  }
  return statuses;
}

// Holds the endpoint map throughout (see main/state/lock_order.hpp); each entry is let go before
// its store's scheduler lock is taken. An entry whose directory was never opened has no store
// and no scheduler yet.
std::expected<std::vector<EndpointLoad>, platform::Cancelled> endpoint_loads(
    RouterState& state, const platform::CancelToken& token, const platform::Clock& clock) {
  auto endpoints = state.dispatch.provider_endpoints.lock(token);
  if (!endpoints) return std::unexpected(endpoints.error());
  std::vector<EndpointLoad> loads;
  for (const auto& [key, entry] : **endpoints) {
    scheduler::RateStatePtr store;
    std::uint64_t limit = 0;
    {
      auto held = entry->lock(token);
      if (!held) return std::unexpected(held.error());
      store = (*held)->store;
      limit = (*held)->pacing_limit;
    }
    // No store means the directory was never opened; such an endpoint adds nothing to the summary.
    if (!store) continue;
    // A pacing limit of 0 is snapshotted as unlimited; any other limit is snapshotted as paced at
    // that rate.
    const AdmissionMode mode = limit == 0 ? AdmissionMode::kUnlimited : AdmissionMode::kPaced;
    auto status = scheduler::status_snapshot(limit, *store, mode, token, clock);
    if (!status) return std::unexpected(status.error());
    loads.push_back({mode, std::move(*status)});
  }
  return loads;
}

}  // namespace

Json fold_account_pool_load(std::uint64_t limit, AdmissionMode mode, std::span<const Json> statuses,
                            std::uint64_t native_queue) {
  LoadSum sum(kAccountPoolCounters);
  for (const Json& status : statuses) sum.add(status);
  Json::object_t summary = sum.members();
  // The quota domains' summed "queued" is replaced by the native queue's depth. Example: active 0
  // with native queue 2 gives busy true; active 0 with queue 0 gives false.
  summary["queued"] = native_queue;
  summary["busy"] = sum.counter("active") != 0 || native_queue != 0;
  summary["admission_mode"] = admission_mode_json(mode);
  summary["local_rpm_limit"] = limit;
  summary["local_rpm_limit_scope"] = "per_account";
  summary["rate_state"] = "durable";
  return summary;
}

Json fold_compatible_load(std::span<const EndpointLoad> endpoints) {
  LoadSum sum(kCompatibleCounters);
  bool modes_differ = false;
  for (std::size_t index = 0; index < endpoints.size(); ++index) {
    // Comparing neighbours is enough, because if any two endpoints differ in mode then some
    // adjacent pair does. Example: paced, paced, unlimited sets modes_differ at index 2.
    if (index > 0 && endpoints[index].mode != endpoints[index - 1].mode) modes_differ = true;
    sum.add(endpoints[index].status);
  }
  Json::object_t summary = sum.members();
  if (modes_differ) {
    summary["admission_mode"] = "per_connection";
  } else {
    // With no endpoints the mode reported is paced; otherwise all modes are equal, so the last one
    // stands for them all.
    summary["admission_mode"] =
        admission_mode_json(endpoints.empty() ? AdmissionMode::kPaced : endpoints.back().mode);
  }
  return summary;
}

std::expected<ProviderLoad, platform::Cancelled> summarize_provider_load(
    RouterState& state, const config::RegistrySnapshot& registry, Json& base,
    config::ProviderKind report_kind, const platform::CancelToken& token,
    const platform::Clock& clock) {
  // A validated registry always carries the top-level limit.
  const std::uint64_t limit = count_member(registry.document, "requests_per_minute").value_or(0);
  // The pool is always summarized in the NVIDIA mode, whatever kind report_kind is.
  const AdmissionMode nvidia_mode =
      admission_mode_for_provider(registry.view, config::ProviderKind::kNvidia);
  auto pool = account_pool_statuses(state, limit, nvidia_mode, token, clock);
  if (!pool) return std::unexpected(pool.error());
  // Read once and used for both the pool summary and the base object, so the two agree.
  const std::uint64_t native_queue = load(*state.dispatch.queue_depth);
  Json nvidia = fold_account_pool_load(limit, nvidia_mode, *pool, native_queue);
  // base is changed here, before the later waits, so a cancellation after this point returns an
  // error with base already changed.
  if (report_kind == config::ProviderKind::kNvidia) {
    base["queued"] = native_queue;
    base["busy"] = count_member(base, "active").value_or(0) != 0 || native_queue != 0;
  }

  // The OpenRouter snapshot is reported as taken, with no folding.
  auto openrouter =
      scheduler::status_snapshot(kOpenRouterReportLimit, *state.dispatch.openrouter_rate_store,
                                 AdmissionMode::kPaced, token, clock);
  if (!openrouter) return std::unexpected(openrouter.error());

  auto endpoints = endpoint_loads(state, token, clock);
  if (!endpoints) return std::unexpected(endpoints.error());
  Json compatible = fold_compatible_load(*endpoints);
  Json token_count = token_count_load(*state.dispatch.token_count_counters);

  ProviderLoad out;
  // Example: nvidia active 2, openrouter 1, compatible 0 and token count 3 give total_active 6.
  out.total_active = total_of("active", {&nvidia, &*openrouter, &compatible, &token_count});
  out.total_queued = total_of("queued", {&nvidia, &*openrouter, &compatible, &token_count});
  out.providers = Json::object_t{{"compatible", std::move(compatible)},
                                 {"nvidia", std::move(nvidia)},
                                 {"openrouter", std::move(*openrouter)}};
  out.operations = Json::object_t{{"local_token_count", std::move(token_count)}};
  return out;
}

}  // namespace pellorin::main
