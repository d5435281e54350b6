#include "accounts/blocks.hpp"

#include "accounts/quota_binding.hpp"
#include "platform/cancel_token.hpp"

namespace pellorin::accounts {
namespace {

enum class BlockTarget { kCredential, kQuotaOwner };

std::expected<void, std::string> record_block(AccountsStore& store,
                                              const config::ProfileConnection& connection,
                                              BlockTarget target, std::string_view failure_code) {
  // A token that never fires cannot end the wait early, so the lock is always taken.
  auto guard = store.lock.lock(platform::CancelToken::never());
  if (!guard) return std::unexpected("Cancelled");

  auto owner = store.hosted_quota_parent ? check_quota_binding(store.bindings, connection)
                                         : bind_credential(store.bindings, connection);
  if (!owner) return std::unexpected(owner.error());
  if (target == BlockTarget::kCredential) {
    store.blocked_credentials[connection.credential_digest] = std::string(failure_code);
  } else {
    store.blocked_accounts[*owner] = std::string(failure_code);
  }
  // Until the file holds the block, every request saves again instead of taking the fast path;
  // otherwise a restart would quietly lift the block.
  store.unsaved_changes = true;
  return save_pending_changes(store);
}

}  // namespace

std::expected<void, std::string> block_credential(AccountsStore& store,
                                                  const config::ProfileConnection& connection,
                                                  main::FailureCode failure_code) {
  return record_block(store, connection, BlockTarget::kCredential,
                      main::failure_code_name(failure_code));
}

std::expected<void, std::string> block_quota_owner(AccountsStore& store,
                                                   const config::ProfileConnection& connection,
                                                   main::FailureCode failure_code) {
  return record_block(store, connection, BlockTarget::kQuotaOwner,
                      main::failure_code_name(failure_code));
}

}  // namespace pellorin::accounts
