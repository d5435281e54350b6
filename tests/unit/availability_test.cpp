/*
 * Tests how the accounts store decides whether a connection may be used, and how it describes an
 * account. Blocks live in two tables, one keyed by credential digest and one by owner. The owner
 * is found through bindings keyed account:<id> or credential:<digest>. Availability checks read
 * these tables under the store's lock without adding bindings, while describe_account binds and
 * writes accounts.json. Other tests hold that lock on the test thread, cancel a call waiting for
 * it, and require the call to fail with nothing written. Hosted identities get an owner derived
 * from the digest instead of a stored binding.
 */
#include "accounts/availability.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "accounts/blocks.hpp"
#include "accounts/quota_binding.hpp"
#include "accounts/quota_domains.hpp"
#include "pacing/state_dir.hpp"
#include "platform/crypto.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::accounts {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::locked;

using testing::TempDir;

// Every connection uses the profile work; only the account id and the credential digest vary.
config::ProfileConnection connection(std::string account_id, std::string credential_digest) {
  config::ProfileConnection c;
  c.profile_name = "work";
  c.account_id = std::move(account_id);
  c.credential_digest = std::move(credential_digest);
  return c;
}

// Both values are SHA-256 hex of fixed text, and kOwner matches the owner the store binds for
// account team-a, as the describe test confirms.
const std::string kDigest = platform::sha256_hex("nvapi-key-one");
const std::string kOwner = platform::sha256_hex("account:team-a");

struct AvailabilityCase {
  const char* name;
  bool bind_account;     // account key bound to kOwner
  bool bind_credential;  // credential key bound to kOwner
  const char* credential_block;
  const char* owner_block;
  // nullopt means the account is available; otherwise this is the block reason expected back.
  std::optional<std::string> expected;
};

TEST(CheckAccountAvailable, CredentialBlockWinsAndOnlyTheAccountKeyFindsTheOwner) {
  // The credential's own block wins over the owner's. An owner reached only through the credential
  // binding is not consulted, so when the account key is unbound, that owner's quota block is
  // ignored.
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
    if (c.bind_account) locked(store.tables)->bindings["account:team-a"] = kOwner;
    if (c.bind_credential) locked(store.tables)->bindings["credential:" + kDigest] = kOwner;
    if (c.credential_block) locked(store.tables)->blocked_credentials[kDigest] = c.credential_block;
    if (c.owner_block) locked(store.tables)->blocked_accounts[kOwner] = c.owner_block;
    // Snapshot taken to show that the check added no binding.
    const TextMap before = locked(store.tables)->bindings;

    EXPECT_EQ(check_account_available(store, connection("team-a", kDigest),
                                      platform::CancelToken::never())
                  .value(),
              c.expected);
    EXPECT_EQ(locked(store.tables)->bindings, before);  // asking never binds
    // The lock must be released once the check returns.
    EXPECT_FALSE(store.tables.is_locked());
  }
}

TEST(CheckAccountAvailable, ResetOfBothBlocksMakesTheAccountUsableAgain) {
  AccountsStore store("/unused");
  locked(store.tables)->bindings["account:team-a"] = kOwner;
  locked(store.tables)->blocked_credentials[kDigest] = "authentication_failed";
  locked(store.tables)->blocked_accounts[kOwner] = "quota_exhausted";
  ASSERT_EQ(
      check_account_available(store, connection("team-a", kDigest), platform::CancelToken::never())
          .value(),
      "authentication_failed");
  // Clearing the credential block uncovers the owner block beneath it; clearing that one too
  // leaves the account available.
  locked(store.tables)->blocked_credentials.erase(kDigest);
  ASSERT_EQ(
      check_account_available(store, connection("team-a", kDigest), platform::CancelToken::never())
          .value(),
      "quota_exhausted");
  locked(store.tables)->blocked_accounts.erase(kOwner);
  EXPECT_EQ(
      check_account_available(store, connection("team-a", kDigest), platform::CancelToken::never())
          .value(),
      std::nullopt);
}

// Runs `call` on a thread while the accounts lock is held here, and fires its token once the
// call is queued for the lock.
void run_while_locked_and_cancel(AccountsStore& store,
                                 const std::function<void(const platform::CancelToken&)>& call) {
  // Takes the lock on this thread and holds it until the function returns.
  auto held = locked(store.tables);
  platform::CancelToken token;
  std::thread waiter([&] { call(token); });
  // Cancels only after the call is queued for the lock, so the token fires during the wait rather
  // than before it.
  EXPECT_TRUE(pellorin::testing::eventually([&] { return store.tables.waiters() == 1; }));
  token.cancel();
  waiter.join();
  EXPECT_TRUE(store.tables.is_locked());  // still ours: giving up took nothing
}

TEST(AccountsLockWait, TokenFiringWhileTheLockIsHeldElsewhereIsAnErrorAndChangesNothing) {
  TempDir dir;
  AccountsStore store(dir.str());
  const auto c = connection("team-a", kDigest);

  // Fails closed: a wait that gave up is never "available".
  std::expected<std::optional<std::string>, platform::Cancelled> availability =
      std::optional<std::string>();
  // The result was seeded as available, so the assertion below shows the cancelled call replaced
  // it with an error.
  run_while_locked_and_cancel(store, [&](const platform::CancelToken& token) {
    availability = check_account_available(store, c, token);
  });
  EXPECT_FALSE(availability.has_value());

  // Each of these writes to the tables, and a cancelled lock wait must make each return the text
  // Cancelled.
  const std::function<std::expected<void, std::string>(const platform::CancelToken&)> writers[] = {
      [&](const platform::CancelToken& token) {
        return block_credential(store, c, main::FailureCode::kAuthenticationFailed, token);
      },
      [&](const platform::CancelToken& token) {
        return block_quota_owner(store, c, main::FailureCode::kQuotaExhausted, token);
      },
      [&](const platform::CancelToken& token) -> std::expected<void, std::string> {
        auto opened = open_quota_domain(store, c, token);
        if (!opened) return std::unexpected(opened.error());
        return {};
      },
      [&](const platform::CancelToken& token) -> std::expected<void, std::string> {
        auto described = describe_account(store, c, 40, main::AdmissionMode::kPaced, token);
        if (!described) return std::unexpected(described.error());
        return {};
      },
  };
  for (std::size_t i = 0; i < std::size(writers); ++i) {
    SCOPED_TRACE(i);
    std::expected<void, std::string> outcome;
    run_while_locked_and_cancel(
        store, [&](const platform::CancelToken& token) { outcome = writers[i](token); });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Cancelled");
  }
  // No writer left anything behind: no bindings, blocks or domains in memory, and no accounts.json
  // on disk.
  auto tables = locked(store.tables);
  EXPECT_TRUE(tables->bindings.empty());
  EXPECT_TRUE(tables->blocked_credentials.empty());
  EXPECT_TRUE(tables->blocked_accounts.empty());
  EXPECT_TRUE(tables->quota_domains.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "accounts.json"));
}

class HostedAvailability : public ::testing::Test {
 protected:
  // Loads a store from an empty directory and links its hosted quota parent to the loaded rate
  // store.
  void SetUp() override {
    auto loaded = load_accounts_file(dir_.str(), std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error();
    store_ = loaded->accounts;
    locked(store_->tables)->hosted_quota_parent = loaded->rate_store;
  }
  TempDir dir_;
  AccountsStorePtr store_;
};

TEST_F(HostedAvailability, MalformedIdentityIsReportedWhateverTheBlocks) {
  std::string upper = kDigest;
  // An upper-cased hex digest, used as both account id and credential digest, is reported as an
  // invalid hosted identity.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto upper_case = connection(upper, upper);
  EXPECT_EQ(check_account_available(*store_, upper_case, platform::CancelToken::never()).value(),
            "invalid_hosted_quota_identity");

  // A well-formed digest is still invalid when an account email is present, and that verdict wins
  // over an active credential block.
  auto with_email = connection(kDigest, kDigest);
  with_email.account_email = "dev@example.test";
  locked(store_->tables)->blocked_credentials[kDigest] = "authentication_failed";
  EXPECT_EQ(check_account_available(*store_, with_email, platform::CancelToken::never()).value(),
            "invalid_hosted_quota_identity");

  // A stored binding that contradicts the identity also makes it invalid.
  locked(store_->tables)->blocked_credentials.clear();
  // A stored binding that differs from the derived owner also makes the identity invalid.
  locked(store_->tables)->bindings["account:" + kDigest] = "legacy";
  EXPECT_EQ(
      check_account_available(*store_, connection(kDigest, kDigest), platform::CancelToken::never())
          .value(),
      "invalid_hosted_quota_identity");
}

TEST_F(HostedAvailability, WellFormedIdentityIsCheckedAgainstItsDerivedOwnerWithoutBinding) {
  // For a hosted identity the owner is the SHA-256 of account: plus the digest, and it is found
  // without any binding.
  const std::string owner = platform::sha256_hex("account:" + kDigest);
  auto hosted = connection(kDigest, kDigest);
  EXPECT_EQ(check_account_available(*store_, hosted, platform::CancelToken::never()).value(),
            std::nullopt);
  locked(store_->tables)->blocked_accounts[owner] = "quota_exhausted";
  EXPECT_EQ(check_account_available(*store_, hosted, platform::CancelToken::never()).value(),
            "quota_exhausted");
  // The checks left no binding behind.
  EXPECT_TRUE(locked(store_->tables)->bindings.empty());
}

class DescribeAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store shares the manual clock, so time moves only when the test advances it.
    auto loaded = load_accounts_file(dir_.str(), std::nullopt, clock_);
    ASSERT_TRUE(loaded) << loaded.error();
    legacy_ = loaded->rate_store;
    store_ = loaded->accounts;
  }
  platform::ManualClock clock_;
  TempDir dir_;
  scheduler::RateStatePtr legacy_;
  AccountsStorePtr store_;
};

TEST_F(DescribeAccount, NewAccountIsBoundAndDescribedWithItsDomainStatus) {
  auto entry =
      describe_account(*store_, connection("team-a", kDigest), 40, main::AdmissionMode::kPaced,
                       platform::CancelToken::never(), clock_);
  ASSERT_TRUE(entry) << entry.error();
  // For a new account every counter is zero, both rate limits equal the 40 passed in, and nothing
  // is blocked.
  EXPECT_EQ(platform::to_compact(*entry),
            R"({"account_id":"team-a","active":0,"adaptive_concurrency_limit":null,)"
            R"("admission_mode":"paced","busy":false,"canceled":0,"completed":0,)"
            R"("connection_profile":"work","effective_rpm_limit":40,"failed":0,)"
            R"("key_available":true,"local_rpm_limit":40,"model_cooldowns":[],"queued":0,)"
            R"("rate_state":"durable","requests_last_minute":0,"retry_after_seconds":0.0,)"
            R"("stream_bytes":0,"total_queue_ms":0,"total_upstream_header_ms":0,)"
            R"("unavailable_reason":null,"waiting_for_in_flight":false})");
  // Describing an account binds it exactly as a request would.
  EXPECT_EQ(locked(store_->tables)->bindings.at("account:team-a"), kOwner);
  // The new binding is also written to accounts.json.
  EXPECT_NE(testing::read_text_file((dir_.path() / "accounts.json").string()).find(kOwner),
            std::string::npos);
}

TEST_F(DescribeAccount, BlockedAccountStaysKeyAvailableAndShowsItsReason) {
  auto c = connection("team-a", kDigest);
  auto domain = open_quota_domain(*store_, c, platform::CancelToken::never(), clock_);
  ASSERT_TRUE(domain) << domain.error();
  // One call recorded at the current time counts as one request in the last minute.
  locked((*domain)->pacing)->calls.push_back(clock_.monotonic_now());
  (*domain)->counters->active = 3;
  legacy_->counters->queued = 9;  // another domain's numbers must not show
  locked(store_->tables)->blocked_accounts[kOwner] = "quota_exhausted";

  auto entry = describe_account(*store_, c, 10, main::AdmissionMode::kAdaptive,
                                platform::CancelToken::never(), clock_);
  ASSERT_TRUE(entry) << entry.error();
  // Blocks leave key_available true; the block appears only as unavailable_reason.
  EXPECT_EQ(entry->at("key_available"), true);
  EXPECT_EQ(entry->at("unavailable_reason"), "quota_exhausted");
  EXPECT_EQ(entry->at("requests_last_minute"), 1u);
  EXPECT_EQ(entry->at("active"), 3u);
  EXPECT_EQ(entry->at("queued"), 0u);
  EXPECT_EQ(entry->at("admission_mode"), "adaptive");
  // With three calls active in adaptive mode, the entry reports waiting_for_in_flight.
  EXPECT_EQ(entry->at("waiting_for_in_flight"), true);

  // A credential block then takes over as the reason, as it does in the availability check.
  locked(store_->tables)->blocked_credentials[kDigest] = "authentication_failed";
  auto credential_blocked = describe_account(*store_, c, 10, main::AdmissionMode::kPaced,
                                             platform::CancelToken::never(), clock_);
  ASSERT_TRUE(credential_blocked) << credential_blocked.error();
  EXPECT_EQ(credential_blocked->at("unavailable_reason"), "authentication_failed");
  EXPECT_EQ(credential_blocked->at("key_available"), true);
}

TEST_F(DescribeAccount, AccountThatCannotBeOpenedGivesTheOpeningText) {
  // Another router already holds the owner lock of the account's domain directory.
  auto held = scheduler::open_state_dir((dir_.path() / "accounts" / kOwner).string(), std::nullopt);
  ASSERT_TRUE(held) << held.error();
  auto entry =
      describe_account(*store_, connection("team-a", kDigest), 40, main::AdmissionMode::kPaced,
                       platform::CancelToken::never(), clock_);
  ASSERT_FALSE(entry);
  // The opening error text is returned unchanged, and the accounts lock is released.
  EXPECT_EQ(entry.error(), "Another pellorin owns this state directory");
  EXPECT_FALSE(store_->tables.is_locked());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::accounts
