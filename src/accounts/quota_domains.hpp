// The rate store a request of an account is paced against: one per quota owner, opened on first
// use and shared by every key bound to that owner.
#pragma once

#include <expected>
#include <string>

#include "accounts/accounts_file.hpp"
#include "config/profile_connection.hpp"
#include "pacing/rate_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"

namespace pellorin::accounts {

inline constexpr std::string_view kHostedCacheFullError =
    "Hosted quota cache is fully in use; retry after active requests finish";
inline constexpr std::string_view kMissingQuotaDomainError = "Missing quota domain";
inline constexpr std::string_view kEscapedQuotaDomainError = "Child quota escaped its owned domain";
inline constexpr std::string_view kCannotCreateStateDirError =
    "Cannot create pellorin state directory";

// Binds the connection's account and credential to their quota owner (moving an account that
// has an e-mail onto its canonical owner, merging the old owner's rate state into it), opens
// that owner's store if needed, saves accounts.json when the bindings changed or an earlier save
// failed, and returns the store. In hosted quota mode it binds nothing, saves only a change an
// earlier save failed to write, and keeps at most `hosted_cache_capacity` hosted stores open.
// Holds the accounts lock throughout, and the two stores' scheduler locks while merging. Fails
// with "Cancelled", having changed nothing, when the token fires while it waits for the accounts
// lock; a merge cut short the same way leaves the bindings as they were.
std::expected<scheduler::RateStatePtr, std::string> open_quota_domain(
    AccountsStore& store, const config::ProfileConnection& connection,
    const platform::CancelToken& cancel, const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::accounts
