#include "accounts/availability.hpp"

#include "accounts/quota_binding.hpp"
#include "platform/cancel_token.hpp"

namespace pellorin::accounts {

std::optional<std::string> check_account_available(AccountsStore& store,
                                                   const config::ProfileConnection& connection) {
  // A token that never fires cannot cancel the wait, so the lock is always taken.
  auto guard = store.lock.lock(platform::CancelToken::never());
  if (!guard) return std::nullopt;

  std::optional<std::string> owner;
  if (store.hosted_quota_parent) {
    auto hosted = check_quota_binding(store.bindings, connection);
    if (!hosted) return std::string(kInvalidHostedIdentityReason);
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

}  // namespace pellorin::accounts
