// The router's shared state: built once at start, after the main rate store and the accounts,
// and then shared by reference count with every handler, attempt and background task. Nothing
// replaces it; its changing parts carry their own locks or atomics. The order in which those
// locks may be taken is in main/state/lock_order.hpp.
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
#include "main/state/catalog_cache.hpp"
#include "main/state/last_provider_error.hpp"
#include "media_audio/enhance.hpp"
#include "messages/message_store.hpp"
#include "model_rotation/recovery_state.hpp"
#include "pacing/rate_state.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/guarded.hpp"
#include "platform/memory_budget.hpp"
#include "platform/semaphore.hpp"
#include "scheduler/dispatch_shared.hpp"
#include "telemetry/attempt_log.hpp"
#include "telemetry/attempt_record.hpp"
#include "telemetry/queue_counters.hpp"

namespace pellorin::main {

using DiscoveryContext = discovery::DiscoveryContext;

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

struct RouterState {
  std::shared_ptr<config::ConfigState> config;
  // One upstream HTTP client per connection key, made on first use; keys come from the OS
  // credential store when a profile names an entry there.
  std::shared_ptr<config::ClientCache> clients;
  std::shared_ptr<DiscoveryContext> discovery;
  model_rotation::ModelRecoveryStorePtr recovery;
  // The main rate store: held for its owner lock on the state directory.
  scheduler::RateStatePtr rate_store;
  messages::MessageStorePtr messages;
  // The accounts, telemetry, rate stores, notice writer and selection locks every dispatch
  // shares.
  scheduler::DispatchShared dispatch;
  platform::SecretString router_key;
  std::string upstream_url;

  platform::Guarded<LastProviderError> last_provider_error;
  std::atomic<bool> update_draining{false};
  std::optional<HostedOperation> hosted;  // absent in local operation
  // The provider catalogs of the connections in use, one slot per identity key.
  ProviderCatalogCache catalogs;
  // What every request's whole bodies (the client's, parsed or not, and an upstream reply read
  // whole) may hold at once.
  platform::MemoryBudgetPtr memory_budget = std::make_shared<platform::MemoryBudget>();
  // How the audio route's call reaches NVIDIA: the defaults in production, which no option,
  // variable or registry key changes. Tests set it in process to aim the call at a loopback
  // service they trust; the URL, TLS name and credential destination stay the real endpoint's.
  media_audio::AudioCallSettings audio_call;
};

using RouterStatePtr = std::shared_ptr<RouterState>;

// The router's side of a dispatch: its shared part, the upstream URL and the hosting mode.
scheduler::DispatchSite dispatch_site(RouterState& state);

}  // namespace pellorin::main
