#include "accounts/availability.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "accounts/quota_binding.hpp"
#include "platform/crypto.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::accounts {
namespace {

using testing::TempDir;

config::ProfileConnection connection(std::string account_id, std::string credential_digest) {
  config::ProfileConnection c;
  c.profile_name = "work";
  c.account_id = std::move(account_id);
  c.credential_digest = std::move(credential_digest);
  return c;
}

const std::string kDigest = platform::sha256_hex("nvapi-key-one");
const std::string kOwner = platform::sha256_hex("account:team-a");

struct AvailabilityCase {
  const char* name;
  bool bind_account;     // account key bound to kOwner
  bool bind_credential;  // credential key bound to kOwner
  const char* credential_block;
  const char* owner_block;
  std::optional<std::string> expected;
};

TEST(CheckAccountAvailable, CredentialBlockWinsAndOnlyTheAccountKeyFindsTheOwner) {
  const AvailabilityCase cases[] = {
      {"nothing blocked", true, true, nullptr, nullptr, std::nullopt},
      {"credential blocked", true, true, "authentication_failed", nullptr, "authentication_failed"},
      {"owner blocked", true, true, nullptr, "quota_exhausted", "quota_exhausted"},
      {"both blocked", true, true, "authentication_failed", "quota_exhausted",
       "authentication_failed"},
      {"account unbound, credential bound to blocked owner", false, true, nullptr,
       "quota_exhausted", std::nullopt},
      {"account unbound, credential blocked", false, false, "authentication_failed", nullptr,
       "authentication_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountsStore store("/unused");
    if (c.bind_account) store.bindings["account:team-a"] = kOwner;
    if (c.bind_credential) store.bindings["credential:" + kDigest] = kOwner;
    if (c.credential_block) store.blocked_credentials[kDigest] = c.credential_block;
    if (c.owner_block) store.blocked_accounts[kOwner] = c.owner_block;
    const TextMap before = store.bindings;

    EXPECT_EQ(check_account_available(store, connection("team-a", kDigest)), c.expected);
    EXPECT_EQ(store.bindings, before);  // asking never binds
    EXPECT_FALSE(store.lock.is_locked());
  }
}

TEST(CheckAccountAvailable, ResetOfBothBlocksMakesTheAccountUsableAgain) {
  AccountsStore store("/unused");
  store.bindings["account:team-a"] = kOwner;
  store.blocked_credentials[kDigest] = "authentication_failed";
  store.blocked_accounts[kOwner] = "quota_exhausted";
  ASSERT_EQ(check_account_available(store, connection("team-a", kDigest)), "authentication_failed");
  store.blocked_credentials.erase(kDigest);
  ASSERT_EQ(check_account_available(store, connection("team-a", kDigest)), "quota_exhausted");
  store.blocked_accounts.erase(kOwner);
  EXPECT_EQ(check_account_available(store, connection("team-a", kDigest)), std::nullopt);
}

class HostedAvailability : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = load_accounts_file(dir_.str(), std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error();
    store_ = loaded->accounts;
    store_->hosted_quota_parent = loaded->rate_store;
  }
  TempDir dir_;
  AccountsStorePtr store_;
};

TEST_F(HostedAvailability, MalformedIdentityIsReportedWhateverTheBlocks) {
  std::string upper = kDigest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto upper_case = connection(upper, upper);
  EXPECT_EQ(check_account_available(*store_, upper_case), "invalid_hosted_quota_identity");

  auto with_email = connection(kDigest, kDigest);
  with_email.account_email = "dev@example.test";
  store_->blocked_credentials[kDigest] = "authentication_failed";
  EXPECT_EQ(check_account_available(*store_, with_email), "invalid_hosted_quota_identity");

  // A stored binding that contradicts the identity also makes it invalid.
  store_->blocked_credentials.clear();
  store_->bindings["account:" + kDigest] = "legacy";
  EXPECT_EQ(check_account_available(*store_, connection(kDigest, kDigest)),
            "invalid_hosted_quota_identity");
}

TEST_F(HostedAvailability, WellFormedIdentityIsCheckedAgainstItsDerivedOwnerWithoutBinding) {
  const std::string owner = platform::sha256_hex("account:" + kDigest);
  auto hosted = connection(kDigest, kDigest);
  EXPECT_EQ(check_account_available(*store_, hosted), std::nullopt);
  store_->blocked_accounts[owner] = "quota_exhausted";
  EXPECT_EQ(check_account_available(*store_, hosted), "quota_exhausted");
  EXPECT_TRUE(store_->bindings.empty());
}

}  // namespace
}  // namespace pellorin::accounts
