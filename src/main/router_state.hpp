// The router's shared state: built once at start, after the main rate store and the accounts,
// and then shared by reference count with every handler, attempt and background task. Nothing
// replaces it; its changing parts carry their own locks or atomics. The order in which those
// locks may be taken is in main/lock_order.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts_file.hpp"
#include "config/profile_connection.hpp"
#include "config/registry.hpp"
#include "discovery/discovery_state.hpp"
#include "main/options.hpp"
#include "main/provider_catalog.hpp"
#include "main/rate_limit_notices.hpp"
#include "messages/message_store.hpp"
#include "model_rotation/recovery_state.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/guarded.hpp"
#include "platform/semaphore.hpp"
#include "scheduler/rate_state.hpp"
#include "telemetry/attempt_log.hpp"
#include "telemetry/attempt_record.hpp"
#include "telemetry/queue_counters.hpp"

namespace pellorin::main {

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

using DiscoveryContext = discovery::DiscoveryContext;

struct LastProviderError {
  std::optional<platform::Json> record;
  std::optional<platform::MonotonicTime> recorded_at;
};

// The model ids a hosted request may rotate over. Filled at most once, after the router state
// is shared, so it carries its own lock; a list never filled reads as empty.
class HostedRotationCandidates {
 public:
  // False, and the list unchanged, when it was filled before.
  bool set(std::vector<std::string> models);
  std::vector<std::string> get() const;

 private:
  // Held to copy or fill the list, never across a wait.
  platform::Guarded<std::optional<std::vector<std::string>>, std::mutex> models_;
};

// Hosted operation: the router serves one customer account, whose upstream key each request
// brings. Present in the router state only when the router runs in hosted operation.
struct HostedOperation {
  // The lower-case hex SHA-256 of the served account's upstream key (64 characters).
  std::string account;
  // False: hosted for NVIDIA. True: hosted for a compatible provider, reached through the
  // connection profile "byok".
  bool provider = false;
  // Whether hosted requests are paced by hosted quota domains.
  bool hosted_quota = false;
  // Whether a request may name a model that is neither configured nor a role; it then goes
  // upstream as named, with no options.
  bool allow_unlisted_models = false;
  // Shared, so that the record stays movable while the list keeps its lock.
  std::shared_ptr<HostedRotationCandidates> rotation_candidates =
      std::make_shared<HostedRotationCandidates>();
};

// The rate store of one compatible endpoint and account, with the local pacing limit of the
// latest request that chose it. The store is null until its directory has been opened.
struct ProviderEndpointStore {
  scheduler::RateStatePtr store;
  std::uint64_t pacing_limit = 0;
};

// One endpoint's entry: made under the map's lock, opened under its own, so that a directory is
// opened (file lock and read) by one thread at a time and never under the map's lock.
using ProviderEndpointEntry = std::shared_ptr<platform::Guarded<ProviderEndpointStore>>;

struct RouterState {
  // The attempt counters, the process record and the hand-off to the attempt-log writer.
  telemetry::TelemetryCountersPtr telemetry;
  SessionAffinityCache session_affinity;
  std::shared_ptr<config::ConfigState> config;
  // One upstream HTTP client per connection key, made on first use; keys come from the OS
  // credential store when a profile names an entry there.
  std::shared_ptr<config::ClientCache> clients;
  std::shared_ptr<DiscoveryContext> discovery;
  model_rotation::ModelRecoveryStorePtr recovery;
  scheduler::RateStatePtr rate_store;
  scheduler::RateStatePtr openrouter_rate_store;
  // At most four token-count requests run at once.
  std::shared_ptr<platform::Semaphore> token_count_permits =
      std::make_shared<platform::Semaphore>(4);
  std::shared_ptr<telemetry::QueueCounters> token_count_counters =
      std::make_shared<telemetry::QueueCounters>();
  std::string state_dir;
  messages::MessageStorePtr messages;
  // The writer of provider rate-limit notices into `messages`; declared after the store, so it is
  // stopped and joined before the store goes.
  std::shared_ptr<NoticeWriter> notices;
  accounts::AccountsStorePtr accounts;
  platform::SecretString router_key;
  std::string upstream_url;

  platform::Guarded<LastProviderError> last_provider_error;
  // Held while an NVIDIA request chooses its connection and account.
  platform::Semaphore nvidia_selection_permit{1};
  platform::Guarded<std::map<std::string, std::uint64_t>> connection_uses;
  std::shared_ptr<std::atomic<std::uint64_t>> queue_depth =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> update_draining{false};
  std::optional<HostedOperation> hosted;  // absent in local operation
  // The provider catalogs of the connections in use, one slot per identity key.
  ProviderCatalogCache catalogs;
  // Compatible endpoint stores by the digest of base URL and account id; opened on first use and
  // kept for the life of the process. Their locks are independent of the accounts lock.
  platform::Guarded<std::map<std::string, ProviderEndpointEntry>> provider_endpoints;
};

using RouterStatePtr = std::shared_ptr<RouterState>;

// Reads and validates the registry, then loads the rest of the persisted state.
std::expected<RouterStatePtr, std::string> init_router_state(ServerOptions options,
                                                             scheduler::RateStatePtr rate_store,
                                                             accounts::AccountsStorePtr accounts);

// Creates the state directory, opens the "openrouter" rate store, starts the attempt-log
// writer, and loads discovery, model recovery and message state.
std::expected<RouterStatePtr, std::string> load_persisted_state(
    ServerOptions options, scheduler::RateStatePtr rate_store, accounts::AccountsStorePtr accounts,
    std::shared_ptr<config::ConfigState> config);

}  // namespace pellorin::main
