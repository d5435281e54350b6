// Blocking a credential the upstream refused as unauthenticated, or a quota owner whose quota
// the upstream reported exhausted. Blocks live in accounts.json until the accounts reset lifts
// them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "accounts/accounts_file.hpp"
#include "config/profile_connection.hpp"
#include "failure/failure_code.hpp"
#include "platform/cancel_token.hpp"

namespace pellorin::accounts {

// Records blocked credentials[credential digest] = the word of `failure_code` (replacing an
// earlier entry) and saves accounts.json, all under the store's lock. The request's quota owner is
// found first, as for a request (binding the keys outside hosted quota mode); its error is returned
// and nothing is recorded. A failed save keeps the block in memory and leaves it to the next
// request to save. Fails with "Cancelled", recording nothing, when the token fires while it waits
// for the lock.
std::expected<void, std::string> block_credential(AccountsStore& store,
                                                  const config::ProfileConnection& connection,
                                                  main::FailureCode failure_code,
                                                  const platform::CancelToken& cancel);

// The same for blocked accounts[the request's quota owner] = `failure_code`.
std::expected<void, std::string> block_quota_owner(AccountsStore& store,
                                                   const config::ProfileConnection& connection,
                                                   main::FailureCode failure_code,
                                                   const platform::CancelToken& cancel);

}  // namespace pellorin::accounts
