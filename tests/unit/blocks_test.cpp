/*
 * Checks how blocking a credential or a quota owner is kept in the accounts store's tables and
 * saved to accounts.json, which these tests compare as exact text. Credentials are keyed by the
 * SHA-256 hex of the key, and quota owners by the SHA-256 hex of "account:" plus the account id.
 * The fixture loads a store from a fresh temporary directory and can make saves fail by putting a
 * directory where accounts.tmp would be written. The cases cover bindings written while finding an
 * owner, a later reason replacing an earlier one, conflicting bindings, hosted quota mode, and a
 * failed save being written by the next open_quota_domain call.
 */
#include "accounts/blocks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "accounts/availability.hpp"
#include "accounts/quota_binding.hpp"
#include "accounts/quota_domains.hpp"
#include "platform/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::accounts {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::locked;

namespace fs = std::filesystem;
using main::FailureCode;

// Builds the connection the store sees: the profile name is always "work", and only the SHA-256
// hex digest of the key is kept, never the key itself.
config::ProfileConnection connection(std::string account, std::string key) {
  config::ProfileConnection c;
  c.profile_name = "work";
  c.account_id = std::move(account);
  c.credential_digest = platform::sha256_hex(key);
  return c;
}

// Hosted mode expects the account id to be the credential digest; the hosted test shows that an
// account id like "not-a-digest" is refused with kHostedIdentityError.
config::ProfileConnection hosted_connection(std::string key) {
  auto c = connection("", std::move(key));
  c.account_id = c.credential_digest;
  return c;
}

class Blocks : public ::testing::Test {
 protected:
  // The directory is new and holds no accounts.json, so loading starts with empty tables; the
  // refused-owner case relies on the file still being absent afterwards.
  void SetUp() override {
    auto loaded = load_accounts_file(dir_.str(), std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error();
    // The rate store is kept so the hosted cases can install it as hosted_quota_parent, which is
    // what switches the store into hosted quota mode.
    legacy_ = loaded->rate_store;
    store_ = loaded->accounts;
  }
  // Reads the raw file text, so the comparisons also pin down key order and the absence of
  // whitespace.
  std::string accounts_json() const {
    return testing::read_text_file((dir_.path() / "accounts.json").string());
  }
  // A directory in the temporary file's place makes every save fail until it is removed.
  void obstruct_saves() { fs::create_directory(dir_.path() / "accounts.tmp"); }
  // Once the directory is gone the next save can create accounts.tmp again, which is how the retry
  // cases bring the disk back.
  void clear_obstruction() { fs::remove(dir_.path() / "accounts.tmp"); }

  testing::TempDir dir_;
  scheduler::RateStatePtr legacy_;
  AccountsStorePtr store_;
};

// The expected JSON puts the block's reason under the credential digest and the quota block under
// the owner digest sha256("account:team-a"). Both binding keys, account:team-a and
// credential:<digest>, point at that same owner.
TEST_F(Blocks, BlocksAreRecordedAndSavedUnderTheRightKeys) {
  const auto c = connection("team-a", "key-1");
  const std::string owner = platform::sha256_hex("account:team-a");
  ASSERT_TRUE(block_credential(*store_, c, FailureCode::kAuthenticationFailed,
                               platform::CancelToken::never()));
  ASSERT_TRUE(
      block_quota_owner(*store_, c, FailureCode::kQuotaExhausted, platform::CancelToken::never()));
  // Finding the owner bound the keys of an account no request had used yet.
  EXPECT_EQ(accounts_json(), R"({"bindings":{"account:team-a":")" + owner + R"(","credential:)" +
                                 c.credential_digest + R"(":")" + owner +
                                 R"("},"blocked_credentials":{")" + c.credential_digest +
                                 R"(":"authentication_failed"},"blocked_accounts":{")" + owner +
                                 R"(":"quota_exhausted"}})");
  // With both a credential block and an owner block present, the reason reported is the
  // credential's ("authentication_failed").
  EXPECT_EQ(check_account_available(*store_, c, platform::CancelToken::never()),
            "authentication_failed");
  // A successful save leaves no unsaved changes, and the tables lock is not left held after the
  // calls return.
  EXPECT_FALSE(locked(store_->tables)->unsaved_changes);
  EXPECT_FALSE(store_->tables.is_locked());
}

// A second block on the same owner overwrites the reason instead of adding an entry, both in
// memory and in the saved file.
TEST_F(Blocks, LaterBlockReplacesTheEarlierReason) {
  const auto c = connection("team-a", "key-1");
  ASSERT_TRUE(
      block_quota_owner(*store_, c, FailureCode::kQuotaExhausted, platform::CancelToken::never()));
  ASSERT_TRUE(block_quota_owner(*store_, c, FailureCode::kProviderRateLimited,
                                platform::CancelToken::never()));
  EXPECT_EQ(locked(store_->tables)->blocked_accounts.size(), 1u);
  EXPECT_EQ(check_account_available(*store_, c, platform::CancelToken::never()),
            "provider_rate_limited");
  EXPECT_NE(accounts_json().find(R"(":"provider_rate_limited"})"), std::string::npos);
}

// The account binding says the owner is "legacy" while the credential binding names a different
// owner digest. Because the two disagree, the call fails with kConflictingOwnersError, records no
// block and writes no file.
TEST_F(Blocks, OwnerThatCannotBeFoundRecordsNothing) {
  auto c = connection("team-a", "key-1");
  locked(store_->tables)->bindings["account:team-a"] = "legacy";
  locked(store_->tables)->bindings["credential:" + c.credential_digest] =
      platform::sha256_hex("account:other");
  auto refused =
      block_quota_owner(*store_, c, FailureCode::kQuotaExhausted, platform::CancelToken::never());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kConflictingOwnersError);
  EXPECT_TRUE(locked(store_->tables)->blocked_accounts.empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));
}

// In hosted mode the owner is derived straight from the account id, with no bindings written. A
// credential block whose account id is not a digest is refused and nothing is recorded.
TEST_F(Blocks, HostedQuotaModeBlocksTheDerivedOwnerWithoutBinding) {
  locked(store_->tables)->hosted_quota_parent = legacy_;
  const auto c = hosted_connection("customer-key");
  ASSERT_TRUE(
      block_quota_owner(*store_, c, FailureCode::kQuotaExhausted, platform::CancelToken::never()));
  EXPECT_TRUE(locked(store_->tables)->bindings.empty());
  EXPECT_EQ(
      locked(store_->tables)->blocked_accounts.at(platform::sha256_hex("account:" + c.account_id)),
      "quota_exhausted");

  auto refused =
      block_credential(*store_, connection("not-a-digest", "k"), FailureCode::kAuthenticationFailed,
                       platform::CancelToken::never());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kHostedIdentityError);
  EXPECT_TRUE(locked(store_->tables)->blocked_credentials.empty());
}

// Opening the quota domain first binds and saves the account, so `before` is the saved state.
// Later calls for an established account skip saving unless there are unsaved changes.
TEST_F(Blocks, BlockWhoseSaveFailedIsSavedByTheNextRequest) {
  const auto c = connection("team-a", "key-1");
  ASSERT_TRUE(open_quota_domain(
      *store_, c,
      platform::CancelToken::never()));  // established: later requests take the fast path
  const std::string before = accounts_json();

  // From here on, block_credential fails with "Cannot save account state" and leaves the file
  // unchanged, yet the block is already in memory.
  obstruct_saves();
  auto failed = block_credential(*store_, c, FailureCode::kAuthenticationFailed,
                                 platform::CancelToken::never());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cannot save account state");
  EXPECT_EQ(accounts_json(), before);
  // The block holds in memory even though the file does not have it yet.
  EXPECT_EQ(check_account_available(*store_, c, platform::CancelToken::never()),
            "authentication_failed");

  // While the disk still refuses, the next request reports it rather than skipping the save.
  auto still_failing = open_quota_domain(*store_, c, platform::CancelToken::never());
  ASSERT_FALSE(still_failing);
  EXPECT_EQ(still_failing.error(), "Cannot save account state");

  // With the obstruction gone, the pending block is written by an ordinary open_quota_domain call
  // rather than by another block call.
  clear_obstruction();
  ASSERT_TRUE(open_quota_domain(*store_, c, platform::CancelToken::never()));
  EXPECT_NE(accounts_json().find(R"("blocked_credentials":{")" + c.credential_digest +
                                 R"(":"authentication_failed"})"),
            std::string::npos);

  // Saved once, the fast path is back and writes nothing.
  fs::remove(dir_.path() / "accounts.json");
  ASSERT_TRUE(open_quota_domain(*store_, c, platform::CancelToken::never()));
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));
}

// The hosted form of the retry: the first hosted open_quota_domain writes nothing, and the failed
// owner block is saved by the next hosted request. The saved JSON has empty bindings and one
// blocked account keyed by sha256("account:" + account_id).
TEST_F(Blocks, HostedBlockWhoseSaveFailedIsSavedByTheNextHostedRequest) {
  locked(store_->tables)->hosted_quota_parent = legacy_;
  const auto c = hosted_connection("customer-key");
  ASSERT_TRUE(open_quota_domain(*store_, c, platform::CancelToken::never()));
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));  // hosted requests bind nothing

  obstruct_saves();
  ASSERT_FALSE(
      block_quota_owner(*store_, c, FailureCode::kQuotaExhausted, platform::CancelToken::never()));
  clear_obstruction();
  ASSERT_TRUE(open_quota_domain(*store_, c, platform::CancelToken::never()));
  EXPECT_EQ(accounts_json(), R"({"bindings":{},"blocked_credentials":{},"blocked_accounts":{")" +
                                 platform::sha256_hex("account:" + c.account_id) +
                                 R"(":"quota_exhausted"}})");
  fs::remove(dir_.path() / "accounts.json");
  ASSERT_TRUE(open_quota_domain(*store_, c, platform::CancelToken::never()));
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::accounts
