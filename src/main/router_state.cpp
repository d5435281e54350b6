/*
 * Holds the router's shared state. It keeps a mutex-guarded session-affinity cache from keys to
 * connection strings, which expires entries lazily and evicts the oldest one when full, and a
 * write-once list of hosted rotation candidates. It also builds the one RouterState at startup:
 * init_router_state loads the registry, then load_persisted_state opens each store under the state
 * directory and returns the first failure's message before any RouterState exists.
 */
#include "main/router_state.hpp"

#include "credential_store/store.hpp"
#include "platform/files.hpp"
#include "scheduler/state_dir.hpp"

namespace pellorin::main {

// An entry counts as expired from the moment its age equals kLifetime, not only after that.
bool SessionAffinityCache::expired(const Entry& entry, platform::MonotonicTime now) const {
  // A clock that reads earlier than the stored instant counts as age zero.
  return now > entry.stored_at && now - entry.stored_at >= kLifetime;
}

std::optional<std::string> SessionAffinityCache::lookup(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Expired entries are removed when they are looked up, so a stale key is both dropped and
  // reported as a miss.
  if (expired(it->second, clock_.monotonic_now())) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.connection;
}

void SessionAffinityCache::store(const std::string& key, std::string connection) {
  std::lock_guard lock(mutex_);
  auto now = clock_.monotonic_now();
  // Each store first purges all expired entries, so the eviction below happens only when the live
  // entries alone fill the cache.
  std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now); });
  // Replacing an existing key never evicts, since the map does not grow.
  if (entries_.size() >= kCapacity && !entries_.contains(key)) {
    auto oldest = entries_.begin();
    // This is a linear scan for the earliest stored time; on a tie, the first entry in map order
    // is evicted.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.stored_at < oldest->second.stored_at) oldest = it;
    }
    entries_.erase(oldest);
  }
  // Storing an existing key replaces its connection and restarts its lifetime from now.
  entries_.insert_or_assign(key, Entry{std::move(connection), now});
}

std::size_t SessionAffinityCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool HostedRotationCandidates::set(std::vector<std::string> models) {
  auto held = models_.lock();
  // The list can be set only once; a later call returns false and keeps the first list.
  if (held->has_value()) return false;
  held->emplace(std::move(models));
  return true;
}

std::vector<std::string> HostedRotationCandidates::get() const {
  auto held = models_.lock();
  // Before any set, readers get an empty list.
  return held->value_or(std::vector<std::string>{});
}

std::expected<RouterStatePtr, std::string> init_router_state(ServerOptions options,
                                                             scheduler::RateStatePtr rate_store,
                                                             accounts::AccountsStorePtr accounts) {
  auto snapshot = config::load_registry(options.config_path);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto config = std::make_shared<config::ConfigState>(options.config_path, std::move(*snapshot));
  return load_persisted_state(std::move(options), std::move(rate_store), std::move(accounts),
                              std::move(config));
}

std::expected<RouterStatePtr, std::string> load_persisted_state(
    ServerOptions options, scheduler::RateStatePtr rate_store, accounts::AccountsStorePtr accounts,
    std::shared_ptr<config::ConfigState> config) {
  const std::string& state_dir = options.state_dir;
  // The directory is created first, since every path below is joined under it.
  if (!platform::create_directories(state_dir)) {
    return std::unexpected("Cannot create pellorin state directory");
  }
  auto openrouter =
      scheduler::open_state_dir(platform::join_path(state_dir, "openrouter"), std::nullopt);
  if (!openrouter) return std::unexpected(openrouter.error());

  auto telemetry = std::make_shared<telemetry::TelemetryCounters>(
      platform::system_clock(), telemetry::start_attempt_log_writer(state_dir));

  auto discovery_path = platform::join_path(state_dir, discovery::kDiscoveryStateFileName);
  auto discovery_document = discovery::load_discovery_state(discovery_path);
  if (!discovery_document) return std::unexpected(discovery_document.error());

  auto recovery = model_rotation::load_model_recovery_store(state_dir);
  if (!recovery) return std::unexpected(recovery.error());

  auto state = std::make_shared<RouterState>();
  state->telemetry = std::move(telemetry);
  state->config = std::move(config);
  state->clients = std::make_shared<config::ClientCache>(
      config::ClientCache::Factory{}, [](const credential_store::Binding& binding) {
        return credential_store::read_secret(binding);
      });
  state->discovery = std::make_shared<DiscoveryContext>(
      std::move(discovery_path), std::move(options.discovery_docs_url),
      std::move(options.discovery_openapi_url), std::move(*discovery_document));
  state->recovery = std::move(*recovery);
  state->rate_store = std::move(rate_store);
  state->openrouter_rate_store = std::move(*openrouter);
  state->state_dir = state_dir;
  // The message store is loaded before the notice writer, which takes it.
  state->messages = messages::load_message_store(state_dir);
  state->notices = std::make_shared<NoticeWriter>(state->messages);
  state->accounts = std::move(accounts);
  state->router_key = std::move(options.router_key);
  state->upstream_url = std::move(options.upstream_url);
  return state;
}

}  // namespace pellorin::main
