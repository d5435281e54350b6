// What every dispatch shares, owned once by the router: the stores and locks the dispatcher reads
// and writes across requests, and the one hook by which a provider's failure reaches the router's
// health records. A dispatch is given this and its own request, nothing more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/accounts_file.hpp"
#include "config/profile_connection.hpp"
#include "messages/notice_writer.hpp"
#include "pacing/rate_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/semaphore.hpp"
#include "scheduler/operation.hpp"
#include "telemetry/attempt_record.hpp"
#include "telemetry/queue_counters.hpp"

namespace pellorin::scheduler {

// Which connection profile served a chat session, for up to five minutes, at most 1024 sessions.
class SessionAffinityCache {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::chrono::seconds kLifetime{300};

  explicit SessionAffinityCache(const platform::Clock& clock = platform::system_clock())
      : clock_(clock) {}

  // The connection of a live entry; an expired entry is removed.
  std::optional<std::string> lookup(const std::string& key);
  // Sweeps expired entries, makes room by dropping the oldest when full, then stores.
  void store(const std::string& key, std::string connection);
  std::size_t size() const;

 private:
  struct Entry {
    std::string connection;
    platform::MonotonicTime stored_at;
  };
  bool expired(const Entry& entry, platform::MonotonicTime now) const;

  const platform::Clock& clock_;
  // Held for one lookup or one sweep-and-insert, never across a wait.
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The rate store of one compatible endpoint and account, with the local pacing limit of the
// latest request that chose it. The store is null until its directory has been opened.
struct ProviderEndpointStore {
  RateStatePtr store;
  std::uint64_t pacing_limit = 0;
};

// One endpoint's entry: made under the map's lock, opened under its own, so that a directory is
// opened (file lock and read) by one thread at a time and never under the map's lock.
using ProviderEndpointEntry = std::shared_ptr<platform::Guarded<ProviderEndpointStore>>;

// A provider failure the dispatcher saw (transport failure, account rejection, rate limit), with
// the connection and model it hit; the router records it in its health state. Its result is not
// the dispatcher's concern: a cancelled wait there changes nothing here.
using FailureObserver = std::function<void(
    platform::Json::object_t observation, const config::ProfileConnection& connection,
    std::string_view model, const Operation& operation, const platform::CancelToken& cancel,
    const platform::Clock& clock)>;

// How many token-count requests may run at once.
inline constexpr std::uint64_t kTokenCountConcurrency = 4;

struct DispatchShared {
  accounts::AccountsStorePtr accounts;
  // The attempt counters, the process record and the hand-off to the attempt-log writer.
  telemetry::TelemetryCountersPtr telemetry;
  // Where the per-endpoint rate stores of compatible providers are opened ("providers/<key>").
  std::string state_dir;
  // The one rate store every OpenRouter request shares.
  RateStatePtr openrouter_rate_store;
  // Rate-limit notices go to the message store through it; none drops them.
  std::shared_ptr<messages::NoticeWriter> notices;
  // None: failures are not reported beyond the dispatch.
  FailureObserver observe_failure;

  SessionAffinityCache session_affinity;
  // Held while an NVIDIA request chooses its connection and account.
  platform::Semaphore nvidia_selection_permit{1};
  platform::Guarded<std::map<std::string, std::uint64_t>> connection_uses;
  std::shared_ptr<std::atomic<std::uint64_t>> queue_depth =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<platform::Semaphore> token_count_permits =
      std::make_shared<platform::Semaphore>(kTokenCountConcurrency);
  std::shared_ptr<telemetry::QueueCounters> token_count_counters =
      std::make_shared<telemetry::QueueCounters>();
  // Compatible endpoint stores by the digest of base URL and account id; opened on first use and
  // kept for the life of the process. Their locks are independent of the accounts lock.
  platform::Guarded<std::map<std::string, ProviderEndpointEntry>> provider_endpoints;
};

// How the router runs, as far as a dispatch is concerned.
enum class Hosting : std::uint8_t {
  kLocal,
  kHosted,       // one customer account, whose key each request brings
  kHostedQuota,  // the same, paced by hosted quota domains
};

// The router's side of one dispatch: what every dispatch shares, and the two settings of the
// process it reads.
struct DispatchSite {
  DispatchShared& shared;
  // The router's "--upstream-url"; empty when each provider is reached at its own endpoint.
  std::string_view upstream_url;
  Hosting hosting = Hosting::kLocal;
};

}  // namespace pellorin::scheduler
