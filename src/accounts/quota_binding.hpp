// Which quota owner a request's account and credential belong to. Both keys of a request are
// bound to one owner, so every key of an account paces and blocks against the same quota.
#pragma once

#include <expected>
#include <string>

#include "accounts/accounts_file.hpp"
#include "config/profile_connection.hpp"

namespace pellorin::accounts {

inline constexpr std::string_view kConflictingOwnersError =
    "Credential belongs to another established quota owner; correct account_id instead of "
    "resetting quota";
inline constexpr std::string_view kHostedIdentityError =
    "Hosted quota identity must match the NVIDIA credential digest";
inline constexpr std::string_view kHostedBindingConflictError =
    "Stored hosted quota binding conflicts with credential identity";

// "account:<account id>".
std::string account_key(const config::ProfileConnection& connection);
// "credential:<credential digest>".
std::string credential_key(const config::ProfileConnection& connection);

// Binds both keys to the account's quota owner (found through either key, else "legacy" for the
// default account, else the digest of the account key) and returns it. Refuses, changing
// nothing, when the two keys are already bound to different owners.
std::expected<std::string, std::string> bind_credential(
    TextMap& bindings, const config::ProfileConnection& connection);

// The quota owner of a hosted request, whose account id must be its own credential digest.
// Reads only.
std::expected<std::string, std::string> check_quota_binding(
    const TextMap& bindings, const config::ProfileConnection& connection);

}  // namespace pellorin::accounts
