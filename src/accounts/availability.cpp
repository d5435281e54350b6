#include "accounts/availability.hpp"

#include "accounts/quota_binding.hpp"
#include "accounts/quota_domains.hpp"
#include "main/base/failure_code.hpp"
#include "platform/cancel_token.hpp"
#include "scheduler/status_snapshot.hpp"

namespace pellorin::accounts {

std::optional<std::string> check_account_available(AccountsStore& store,
                                                   const config::ProfileConnection& connection) {
  // A token that never fires cannot cancel the wait, so the lock is always taken.
  auto guard = store.lock.lock(platform::CancelToken::never());
  if (!guard) return std::nullopt;

  std::optional<std::string> owner;
  if (store.hosted_quota_parent) {
    auto hosted = check_quota_binding(store.bindings, connection);
    if (!hosted) {
      return std::string(main::failure_code_name(main::FailureCode::kInvalidHostedQuotaIdentity));
    }
    owner = std::move(*hosted);
  } else if (auto it = store.bindings.find(account_key(connection)); it != store.bindings.end()) {
    owner = it->second;
  }

  if (auto it = store.blocked_credentials.find(connection.credential_digest);
      it != store.blocked_credentials.end()) {
    return it->second;
  }
  if (owner) {
    if (auto it = store.blocked_accounts.find(*owner); it != store.blocked_accounts.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

std::expected<AccountAvailability, std::string> describe_account(
    AccountsStore& store, const config::ProfileConnection& connection,
    std::uint64_t local_pacing_limit, main::AdmissionMode mode, const platform::Clock& clock) {
  auto domain = open_quota_domain(store, connection, clock);
  if (!domain) return std::unexpected(domain.error());
  // The accounts lock is free again here: the scheduler's lock is never waited for under it.
  AccountAvailability entry = scheduler::status_snapshot(local_pacing_limit, **domain, mode, clock);
  entry["account_id"] = connection.account_id;
  entry["connection_profile"] = connection.profile_name;
  entry["key_available"] = true;
  auto reason = check_account_available(store, connection);
  entry["unavailable_reason"] = reason ? platform::Json(std::move(*reason)) : platform::Json();
  return entry;
}

}  // namespace pellorin::accounts
