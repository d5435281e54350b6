// accounts.json: which quota owner each upstream account and credential belongs to, and which
// credentials and quota owners are blocked. Read once at start-up, held in the AccountsStore and
// rewritten whole after every change.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pacing/rate_state.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"

namespace pellorin::accounts {

// Text to text. The order of entries carries no meaning; a sorted map keeps the written file
// stable from one save to the next.
using TextMap = std::map<std::string, std::string>;

// The content of accounts.json.
struct Saved {
  TextMap bindings;             // "account:<id>" or "credential:<digest>" -> quota owner
  TextMap blocked_credentials;  // credential digest -> failure code
  TextMap blocked_accounts;     // quota owner -> failure code
};

inline constexpr std::string_view kAccountsFileName = "accounts.json";
inline constexpr std::string_view kLegacyQuotaOwner = "legacy";
inline constexpr std::size_t kHostedCacheCapacity = 16384;

// The maps of the account state and the quota domains opened for them.
struct AccountTables {
  std::deque<std::string> hosted_domains;  // hosted quota owners in the order they were opened
  TextMap bindings;
  TextMap blocked_credentials;
  TextMap blocked_accounts;
  std::map<std::string, scheduler::RateStatePtr> quota_domains;  // quota owner -> open store
  scheduler::RateStatePtr hosted_quota_parent;                   // absent after start-up
  std::size_t hosted_cache_capacity = kHostedCacheCapacity;
  // Set when a change to the maps could not be saved, so that the next request saves the file
  // even though it changes nothing itself; cleared by every successful save of the maps.
  bool unsaved_changes = false;
};

// The account state of the router, shared by everything that binds, blocks or paces by quota
// owner.
struct AccountsStore {
  explicit AccountsStore(std::string dir) : state_dir(std::move(dir)) {}

  const std::string state_dir;

  // The accounts lock: one holder at a time, in arrival order; held across accounts.json saves,
  // rate-store opens and while taking rate-store locks (see main/state/lock_order.hpp).
  platform::Guarded<AccountTables> tables;
};

using AccountsStorePtr = std::shared_ptr<AccountsStore>;

struct LoadedAccounts {
  scheduler::RateStatePtr rate_store;  // the state directory's own store ("legacy")
  AccountsStorePtr accounts;
};

// Reads accounts.json text: an object with exactly the three members (others ignored), or an
// array of the three in order; each an object of texts. The error says what was wrong; callers
// report their own message.
std::expected<Saved, std::string> parse_saved_accounts(std::string_view text);

// Compact JSON, members in the order bindings, blocked_credentials, blocked_accounts.
std::string serialize_saved_accounts(const Saved& saved);

// Opens the state directory's own rate store (taking its owner lock), then loads accounts.json
// beside it. A missing file gives empty maps and writes nothing. Fails with the rate store's
// message, "Cannot read account state", "Invalid account state; refusing quota reset" or
// "Invalid persisted account quota owner"; on failure the rate store and its lock are released.
std::expected<LoadedAccounts, std::string> load_accounts_file(
    const std::string& state_dir, const std::optional<std::string>& legacy_rate_file,
    const platform::Clock& clock = platform::system_clock());

// Writes accounts.json atomically through accounts.tmp; the maps come from the locked tables.
// Fails with "Cannot save account state", "Cannot serialize account state", "Cannot persist
// account state" or "Cannot publish account state"; the previous file then stays as it was.
std::expected<void, std::string> save_accounts_file(const std::string& state_dir,
                                                    const TextMap& bindings,
                                                    const TextMap& blocked_credentials,
                                                    const TextMap& blocked_accounts);

// Saves the locked tables' maps to accounts.json in `state_dir` when a change has not reached
// the file yet (`unsaved_changes`); the flag stays set on failure so that a later call tries
// again.
std::expected<void, std::string> save_pending_changes(const std::string& state_dir,
                                                      AccountTables& tables);

}  // namespace pellorin::accounts
