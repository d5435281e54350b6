/*
 * Decides which quota owner an account key and a credential key map to, in a shared text map of
 * bindings. bind_credential writes both keys to one owner and reuses an owner either key already
 * has. check_quota_binding only reads: it computes the owner from the account key and refuses
 * stored bindings that disagree with it.
 */
#include "accounts/quota_binding.hpp"

#include "platform/crypto.hpp"

namespace pellorin::accounts {

namespace {

// Returns a pointer into the map, or null when the key is unbound.
const std::string* find_binding(const TextMap& bindings, const std::string& key) {
  auto it = bindings.find(key);
  return it == bindings.end() ? nullptr : &it->second;
}

}  // namespace

std::string account_key(const config::ProfileConnection& connection) {
  return "account:" + connection.account_id;
}

std::string credential_key(const config::ProfileConnection& connection) {
  return "credential:" + connection.credential_digest;
}

std::expected<std::string, std::string> bind_credential(
    TextMap& bindings, const config::ProfileConnection& connection) {
  const std::string by_account = account_key(connection);
  const std::string by_credential = credential_key(connection);
  const std::string* account_owner = find_binding(bindings, by_account);
  const std::string* credential_owner = find_binding(bindings, by_credential);
  // Only a disagreement refuses. One bound key, or two keys bound to the same owner, is reused
  // below, and returning here leaves the map untouched.
  if (account_owner && credential_owner && *account_owner != *credential_owner) {
    return std::unexpected(std::string(kConflictingOwnersError));
  }
  std::string owner;
  if (account_owner) {
    owner = *account_owner;
  } else if (credential_owner) {
    owner = *credential_owner;
  } else if (connection.profile_name == "default" || connection.account_id == "default" ||
             connection.account_id == "legacy-nvidia") {
    owner = std::string(kLegacyQuotaOwner);
  } else {
    // A newly seen account's owner is the SHA-256 hex of its account key, for example of
    // "account:a1" for account id a1.
    owner = platform::sha256_hex(by_account);
  }
  bindings[by_account] = owner;
  bindings[by_credential] = owner;
  return owner;
}

std::expected<std::string, std::string> check_quota_binding(
    const TextMap& bindings, const config::ProfileConnection& connection) {
  // The hosted identity rule: there is no e-mail, and the account id is a SHA-256 hex string equal
  // to the credential digest.
  if (connection.account_email || connection.account_id != connection.credential_digest ||
      !platform::is_sha256_hex(connection.account_id)) {
    return std::unexpected(std::string(kHostedIdentityError));
  }
  const std::string by_account = account_key(connection);
  std::string owner = platform::sha256_hex(by_account);
  const std::string* account_owner = find_binding(bindings, by_account);
  const std::string* credential_owner = find_binding(bindings, credential_key(connection));
  if ((account_owner && *account_owner != owner) ||
      (credential_owner && *credential_owner != owner)) {
    return std::unexpected(std::string(kHostedBindingConflictError));
  }
  return owner;
}

}  // namespace pellorin::accounts
