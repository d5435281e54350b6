/*
 * Maps each request's connection to the shared rate-state store of its quota owner, caching opened
 * stores in the tables' quota_domains while the accounts lock is held. In hosted mode the identity
 * is checked and a store is opened under the hosted parent, and idle hosted stores are evicted to
 * stay within capacity. Otherwise the account and credential keys are bound, an account with an
 * e-mail first moves onto its canonical owner with the old owner's pacing merged in, and pending
 * binding changes are saved.
 */
#include "accounts/quota_domains.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "accounts/quota_binding.hpp"
#include "pacing/state_dir.hpp"
#include "platform/crypto.hpp"

namespace pellorin::accounts {

namespace {

namespace fs = std::filesystem;
using scheduler::RateStatePtr;

// The accounts store's tables, locked, with the directory they belong to.
struct LockedStore {
  // Both members are references, so the struct is valid only while the locked tables and the
  // store's state_dir outlive it, as they do in open_quota_domain.
  const std::string& state_dir;
  AccountTables& tables;
};

std::string legacy_rate_file(const LockedStore& store) {
  return (fs::path(store.state_dir) / scheduler::kRateFileName).string();
}

std::string domain_dir(const LockedStore& store, const std::string& owner) {
  // The legacy owner's store is the state directory itself, so its rate file is the one
  // legacy_rate_file names. Every other owner gets accounts/<owner> below it.
  if (owner == kLegacyQuotaOwner) return store.state_dir;
  return (fs::path(store.state_dir) / "accounts" / owner).string();
}

RateStatePtr open_domain(const LockedStore& store, const std::string& owner) {
  auto it = store.tables.quota_domains.find(owner);
  return it == store.tables.quota_domains.end() ? nullptr : it->second;
}

// Opens and registers the domain of `owner`, seeded from the state directory's rate.json when
// `seed_from_legacy` and the domain has none of its own.
std::expected<RateStatePtr, std::string> register_domain(const LockedStore& store,
                                                         const std::string& owner,
                                                         bool seed_from_legacy,
                                                         const platform::Clock& clock) {
  std::optional<std::string> legacy;
  if (seed_from_legacy) legacy = legacy_rate_file(store);
  auto opened = scheduler::open_state_dir(domain_dir(store, owner), legacy, clock);
  if (!opened) return std::unexpected(opened.error());
  // The store is cached only after a successful open, so a failed open leaves quota_domains as it
  // was and a later request retries.
  store.tables.quota_domains[owner] = *opened;
  return *opened;
}

// Folds `from` into `into`, keeping the stricter of the two wherever they disagree.
void merge_pacing(scheduler::PacingState& into, const scheduler::PacingState& from,
                  std::uint64_t completed_now) {
  // Calls become their sorted union without duplicates: into {1, 3} and from {3, 2} give {1, 2,
  // 3}.
  std::deque<scheduler::Instant> calls = into.calls;
  calls.insert(calls.end(), from.calls.begin(), from.calls.end());
  std::ranges::sort(calls);
  auto repeated = std::ranges::unique(calls);
  calls.erase(repeated.begin(), repeated.end());
  into.calls = std::move(calls);

  // The later cooldown end wins, and a cooldown present only in from is taken as is.
  if (from.cooldown_until && (!into.cooldown_until || *from.cooldown_until > *into.cooldown_until))
    into.cooldown_until = from.cooldown_until;

  for (const auto& [model, cooldown] : from.models) {
    // A model known to only one side keeps its cooldown. A model known to both takes the largest
    // until, failed_at and failure count, each chosen separately.
    auto [it, inserted] = into.models.try_emplace(model, cooldown);
    if (inserted) continue;
    it->second.until = std::max(it->second.until, cooldown.until);
    it->second.failed_at = std::max(it->second.failed_at, cooldown.failed_at);
    it->second.failures = std::max(it->second.failures, cooldown.failures);
  }

  if (from.adaptive) {
    if (!into.adaptive) into.adaptive = from.adaptive;
    // The lower rpm and concurrency win, so 40 and 25 give 25. When into had no adaptive state it
    // first copies from's, so the minimum changes nothing.
    into.adaptive->rpm = std::min(into.adaptive->rpm, from.adaptive->rpm);
    into.adaptive->concurrency = std::min(into.adaptive->concurrency, from.adaptive->concurrency);
    into.adaptive->adjusted_at = std::max(into.adaptive->adjusted_at, from.adaptive->adjusted_at);
    // Re-based on the canonical store's completed counter, because the merged state now lives in
    // that store.
    into.adaptive->completed_at_adjustment = completed_now;
  }
}

std::expected<void, std::string> merge_into_canonical(const RateStatePtr& previous,
                                                      const RateStatePtr& canonical,
                                                      const platform::CancelToken& cancel,
                                                      const platform::Clock& clock) {
  // Two scheduler locks at once, only here and only in this order (main/state/lock_order.hpp): the
  // previous owner's store, then the canonical one.
  auto from = previous->pacing.lock(cancel);
  // Neither store has been changed when either lock wait is cancelled.
  if (!from) return std::unexpected(std::string(platform::kCancelledError));
  auto into = canonical->pacing.lock(cancel);
  if (!into) return std::unexpected(std::string(platform::kCancelledError));
  const std::uint64_t completed =
      canonical->counters ? canonical->counters->completed.load(std::memory_order_relaxed) : 0;
  merge_pacing(**into, **from, completed);
  // The merge is already in the canonical store's memory when this save runs, so a failed save
  // still leaves the merged pacing in place.
  return scheduler::save_rate_state(*canonical, **into, clock.monotonic_now());
}

// Moves the account onto the owner derived from its account key, carrying over the rate state
// and block of the owner it had before.
std::expected<void, std::string> move_to_canonical_owner(
    const LockedStore& store, const config::ProfileConnection& connection,
    const platform::CancelToken& cancel, const platform::Clock& clock) {
  TextMap& bindings = store.tables.bindings;
  TextMap& blocked_accounts = store.tables.blocked_accounts;
  const std::string by_account = account_key(connection);
  // This is the same digest bind_credential gives a newly seen account, so after the move both
  // keys agree on it.
  const std::string canonical = platform::sha256_hex(by_account);
  std::optional<std::string> previous;
  if (auto it = bindings.find(by_account); it != bindings.end()) previous = it->second;

  // An unbound account also comes through here, and its canonical store is opened seeded from the
  // legacy rate file. An account already on its canonical owner skips straight to rebinding.
  if (previous != canonical) {
    RateStatePtr previous_store;
    if (previous) {
      previous_store = open_domain(store, *previous);
      if (!previous_store) {
        auto opened = register_domain(store, *previous, false, clock);
        if (!opened) return std::unexpected(opened.error());
        previous_store = *opened;
      }
    }
    RateStatePtr canonical_store = open_domain(store, canonical);
    if (!canonical_store) {
      auto opened = register_domain(store, canonical, !previous.has_value(), clock);
      if (!opened) return std::unexpected(opened.error());
      canonical_store = *opened;
    }
    if (previous) {
      if (auto merged = merge_into_canonical(previous_store, canonical_store, cancel, clock);
          !merged)
        return std::unexpected(merged.error());
      // The previous owner's block is copied, not moved, and never replaces a block the canonical
      // owner already has.
      auto block = blocked_accounts.find(*previous);
      if (block != blocked_accounts.end() && !blocked_accounts.contains(canonical))
        blocked_accounts[canonical] = block->second;
    }
  }
  // Bindings are written last, so any failure above returns with both keys still on their previous
  // owner.
  bindings[by_account] = canonical;
  bindings[credential_key(connection)] = canonical;
  return {};
}

// A component-wise prefix test on normalised paths. Parent "/s/accounts" holds "/s/accounts/ab",
// but holds neither "/s/accounts" itself nor "/s/accountsx".
bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // a trailing separator adds an empty last component
    if (c == child.end() || *c != *p) return false;
  }
  return c != child.end();
}

// Closes the oldest idle hosted domain when the cache is full. Busy ones go to the back.
bool make_hosted_room(AccountTables& store) {
  // Each entry present at the start is examined at most once, and busy ones rotate to the back, so
  // the loop ends after one pass.
  const std::size_t examined = store.hosted_domains.size();
  for (std::size_t i = 0;
       i < examined && store.hosted_domains.size() >= store.hosted_cache_capacity; ++i) {
    std::string owner = std::move(store.hosted_domains.front());
    store.hosted_domains.pop_front();
    auto it = store.quota_domains.find(owner);
    if (it != store.quota_domains.end()) {
      const RateStatePtr& domain = it->second;
      const bool idle =
          domain.use_count() == 1 && (!domain->counters || (domain->counters->queued.load() == 0 &&
                                                            domain->counters->active.load() == 0));
      if (idle) {
        store.quota_domains.erase(it);
        break;
      }
    }
    store.hosted_domains.push_back(std::move(owner));
  }
  // With capacity 2, [a busy, b idle] becomes [a] and reports room. A capacity of zero never has
  // room.
  return store.hosted_domains.size() < store.hosted_cache_capacity;
}

std::expected<RateStatePtr, std::string> open_hosted_domain(
    const LockedStore& store, const config::ProfileConnection& connection,
    const platform::Clock& clock) {
  AccountTables& tables = store.tables;
  auto owner = check_quota_binding(tables.bindings, connection);
  if (!owner) return std::unexpected(owner.error());
  // A store that is already open is returned before any eviction, so reusing a cached hosted store
  // never needs room.
  if (RateStatePtr open = open_domain(store, *owner)) return open;
  if (!make_hosted_room(tables)) return std::unexpected(std::string(kHostedCacheFullError));

  const fs::path dir = fs::path(store.state_dir) / "accounts" / *owner;
  // The new directory must lie strictly inside the directory of the hosted parent's rate file,
  // compared on normalised paths so ".." parts cannot lead out.
  const fs::path parent = fs::path(tables.hosted_quota_parent->rate_file).parent_path();
  if (parent.empty()) return std::unexpected(std::string(kMissingQuotaDomainError));
  if (!inside(dir.lexically_normal(), parent.lexically_normal()))
    return std::unexpected(std::string(kEscapedQuotaDomainError));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(std::string(kCannotCreateStateDirError));

  // The store is loaded with the legacy rate file and the hosted parent's owner lock, then queued
  // last as the newest hosted store.
  auto loaded = scheduler::load_rate_state(dir.string(), legacy_rate_file(store),
                                           tables.hosted_quota_parent->owner_lock, clock);
  if (!loaded) return std::unexpected(loaded.error());
  tables.hosted_domains.push_back(*owner);
  tables.quota_domains[*owner] = *loaded;
  return *loaded;
}

}  // namespace

std::expected<RateStatePtr, std::string> open_quota_domain(
    AccountsStore& accounts, const config::ProfileConnection& connection,
    const platform::CancelToken& cancel, const platform::Clock& clock) {
  auto locked = accounts.tables.lock(cancel);
  if (!locked) return std::unexpected(std::string(platform::kCancelledError));
  AccountTables& tables = **locked;
  const LockedStore store{accounts.state_dir, tables};
  if (tables.hosted_quota_parent) {
    auto domain = open_hosted_domain(store, connection, clock);
    if (!domain) return domain;
    // Hosted requests bind nothing, but a block whose save failed must still reach the file.
    if (auto saved = save_pending_changes(store.state_dir, tables); !saved)
      return std::unexpected(saved.error());
    return domain;
  }

  // An account already established needs no copy of the bindings and no save, unless an earlier
  // change is still waiting to reach the file.
  if (!connection.account_email && !tables.unsaved_changes) {
    // The fast path needs both keys bound to one owner whose store is already cached. Anything
    // else falls through to the full binding path.
    auto by_account = tables.bindings.find(account_key(connection));
    auto by_credential = tables.bindings.find(credential_key(connection));
    if (by_account != tables.bindings.end() && by_credential != tables.bindings.end() &&
        by_account->second == by_credential->second) {
      if (RateStatePtr open = open_domain(store, by_account->second)) return open;
    }
  }

  const TextMap snapshot = tables.bindings;
  std::string owner;
  // The move happens before binding, so bind_credential then finds the canonical owner through the
  // account key.
  if (connection.account_email) {
    if (auto moved = move_to_canonical_owner(store, connection, cancel, clock); !moved)
      return std::unexpected(moved.error());
  }
  auto bound = bind_credential(tables.bindings, connection);
  if (!bound) return std::unexpected(bound.error());
  owner = std::move(*bound);
  // Flagged before anything else can fail, so that a binding that never reached the file is
  // saved by a later request instead of being lost at restart.
  if (tables.bindings != snapshot) tables.unsaved_changes = true;

  RateStatePtr domain = open_domain(store, owner);
  if (!domain) {
    // Opened with legacy_rate_file as its seed, unlike the previous owner's store during a move.
    auto opened = register_domain(store, owner, true, clock);
    if (!opened) return std::unexpected(opened.error());
    domain = *opened;
  }

  // A failed save is returned as the error, while the changed bindings and the opened store stay
  // in memory.
  if (auto saved = save_pending_changes(store.state_dir, tables); !saved)
    return std::unexpected(saved.error());
  return domain;
}

}  // namespace pellorin::accounts
