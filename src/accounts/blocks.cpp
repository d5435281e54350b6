/*
 * Records a block on a credential or on a quota owner and saves it. Both public functions call
 * record_block with the failure code's name. record_block takes the accounts lock, finds the
 * request's quota owner (checking the binding in hosted mode, binding otherwise), writes the
 * entry, marks the tables unsaved and saves them while still holding the lock.
 */
#include "accounts/blocks.hpp"

#include "accounts/quota_binding.hpp"

namespace pellorin::accounts {
namespace {

// Chooses which map receives the block: credential digests or quota owners.
enum class BlockTarget { kCredential, kQuotaOwner };

std::expected<void, std::string> record_block(AccountsStore& store,
                                              const config::ProfileConnection& connection,
                                              BlockTarget target, std::string_view failure_code,
                                              const platform::CancelToken& cancel) {
  auto locked = store.tables.lock(cancel);
  if (!locked) return std::unexpected(std::string(platform::kCancelledError));
  AccountTables& tables = **locked;

  // The owner is found even for a credential block, so a connection whose owner cannot be found
  // records nothing. Outside hosted mode, bind_credential works on the same bindings map that the
  // save below writes.
  auto owner = tables.hosted_quota_parent ? check_quota_binding(tables.bindings, connection)
                                          : bind_credential(tables.bindings, connection);
  if (!owner) return std::unexpected(owner.error());
  if (target == BlockTarget::kCredential) {
    // operator[] replaces an earlier block on the same key with the new code.
    tables.blocked_credentials[connection.credential_digest] = std::string(failure_code);
  } else {
    tables.blocked_accounts[*owner] = std::string(failure_code);
  }
  // Until the file holds the block, every request saves again instead of taking the fast path;
  // otherwise a restart would quietly lift the block.
  tables.unsaved_changes = true;
  // A failed save returns its error, but the block stays in memory with the flag set, so a later
  // request retries the save.
  return save_pending_changes(store.state_dir, tables);
}

}  // namespace

std::expected<void, std::string> block_credential(AccountsStore& store,
                                                  const config::ProfileConnection& connection,
                                                  main::FailureCode failure_code,
                                                  const platform::CancelToken& cancel) {
  return record_block(store, connection, BlockTarget::kCredential,
                      main::failure_code_name(failure_code), cancel);
}

std::expected<void, std::string> block_quota_owner(AccountsStore& store,
                                                   const config::ProfileConnection& connection,
                                                   main::FailureCode failure_code,
                                                   const platform::CancelToken& cancel) {
  return record_block(store, connection, BlockTarget::kQuotaOwner,
                      main::failure_code_name(failure_code), cancel);
}

}  // namespace pellorin::accounts
