// Whether a request's credential or its quota owner is blocked, asked before anything is sent
// with the credential and whenever the status report lists an account.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "accounts/accounts_file.hpp"
#include "config/profile_connection.hpp"
#include "pacing/admission_mode.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::accounts {

// The failure code of the block that stops this connection, or nothing when it may be used: the
// text accounts.json holds, whatever word that is, or "invalid_hosted_quota_identity" when a
// hosted request's identity is refused. A credential block wins over its owner's block; an account
// not yet bound is never blocked by owner. Waits for the accounts lock; binds and writes nothing.
// Fails only with Cancelled, when the token fires before the lock is had: a wait that gave up
// says nothing about the account, so it never counts as "available".
std::expected<std::optional<std::string>, platform::Cancelled> check_account_available(
    AccountsStore& store, const config::ProfileConnection& connection,
    const platform::CancelToken& cancel);

// One account's entry of the status report: its quota domain's scheduler status with
// "account_id", "connection_profile", "key_available" (always true) and "unavailable_reason"
// (the block's failure code, or null) added.
using AccountAvailability = platform::Json;

// Opens the account's quota domain as a request would (binding it and saving accounts.json if it
// is new), then reads its status for `local_pacing_limit` and `mode` and asks whether it is
// blocked. The three steps take their locks one after another, so a block recorded in between
// shows in the reason only. Fails with the text of opening the domain, or "Cancelled" when the
// token fires during one of the waits.
std::expected<AccountAvailability, std::string> describe_account(
    AccountsStore& store, const config::ProfileConnection& connection,
    std::uint64_t local_pacing_limit, main::AdmissionMode mode, const platform::CancelToken& cancel,
    const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::accounts
