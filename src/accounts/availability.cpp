/*
 * Answers whether a connection may be used, and builds its status report entry.
 * check_account_available holds the accounts lock and finds the quota owner: in hosted mode it
 * checks the binding, otherwise it only looks one up. It then returns the credential's block
 * before the owner's. describe_account opens the quota domain, takes the scheduler snapshot, adds
 * the account fields and then asks check_account_available, each step under its own lock.
 */
#include "accounts/availability.hpp"

#include "accounts/quota_binding.hpp"
#include "accounts/quota_domains.hpp"
#include "failure/failure_code.hpp"
#include "pacing/status_snapshot.hpp"
#include "platform/cancel_token.hpp"

namespace pellorin::accounts {

std::expected<std::optional<std::string>, platform::Cancelled> check_account_available(
    AccountsStore& store, const config::ProfileConnection& connection,
    const platform::CancelToken& cancel) {
  auto locked = store.tables.lock(cancel);
  if (!locked) return std::unexpected(locked.error());
  const AccountTables& tables = **locked;

  std::optional<std::string> owner;
  // A set hosted_quota_parent means hosted mode; there a refused identity comes back as the
  // failure code's name, not as an error.
  if (tables.hosted_quota_parent) {
    auto hosted = check_quota_binding(tables.bindings, connection);
    if (!hosted) {
      return std::string(main::failure_code_name(main::FailureCode::kInvalidHostedQuotaIdentity));
    }
    owner = std::move(*hosted);
  } else if (auto it = tables.bindings.find(account_key(connection)); it != tables.bindings.end()) {
    owner = it->second;
  }

  // The credential is checked before the owner, so its block wins even when the owner is blocked
  // too.
  if (auto it = tables.blocked_credentials.find(connection.credential_digest);
      it != tables.blocked_credentials.end()) {
    return it->second;
  }
  if (owner) {
    if (auto it = tables.blocked_accounts.find(*owner); it != tables.blocked_accounts.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

std::expected<AccountAvailability, std::string> describe_account(
    AccountsStore& store, const config::ProfileConnection& connection,
    std::uint64_t local_pacing_limit, main::AdmissionMode mode, const platform::CancelToken& cancel,
    const platform::Clock& clock) {
  auto domain = open_quota_domain(store, connection, cancel, clock);
  if (!domain) return std::unexpected(domain.error());
  // The accounts lock is free again here, so the scheduler lock is taken on its own.
  auto snapshot = scheduler::status_snapshot(local_pacing_limit, **domain, mode, cancel, clock);
  // Any snapshot failure is reported as the cancellation text; the snapshot's own error value is
  // not passed on.
  if (!snapshot) return std::unexpected(std::string(platform::kCancelledError));
  AccountAvailability entry = std::move(*snapshot);
  entry["account_id"] = connection.account_id;
  entry["connection_profile"] = connection.profile_name;
  entry["key_available"] = true;
  auto reason = check_account_available(store, connection, cancel);
  if (!reason) return std::unexpected(std::string(platform::kCancelledError));
  // A null reason means no block was found for the connection.
  entry["unavailable_reason"] = *reason ? platform::Json(std::move(**reason)) : platform::Json();
  return entry;
}

}  // namespace pellorin::accounts
