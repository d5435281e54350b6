// Whether a request's credential or its quota owner is blocked, asked before anything is sent
// with the credential and whenever the status report lists an account.
#pragma once

#include <optional>
#include <string>

#include "accounts/accounts_file.hpp"
#include "config/profile_connection.hpp"

namespace pellorin::accounts {

inline constexpr std::string_view kInvalidHostedIdentityReason = "invalid_hosted_quota_identity";

// The failure code of the block that stops this connection, or nothing when it may be used. A
// credential block wins over its owner's block; an account not yet bound is never blocked by
// owner. Waits for the store's lock; binds and writes nothing, and never fails.
std::optional<std::string> check_account_available(AccountsStore& store,
                                                   const config::ProfileConnection& connection);

}  // namespace pellorin::accounts
