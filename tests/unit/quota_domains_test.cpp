/*
 * Unit tests for open_quota_domain, which maps a profile connection (profile name, account id,
 * credential digest) onto a rate-state domain kept in an accounts store. Before each test the
 * fixture loads the state directory through load_accounts_file and keeps two handles: the legacy
 * rate store and the accounts store. Each test calls open_quota_domain and then checks several
 * things: the domain pointer it returns, the bindings, blocked and hosted tables read under the
 * store's lock, the text of accounts.json, and the per-owner directories under accounts/. In these
 * tests an account's owner is the SHA-256 hex of "account:" plus its account id, or "legacy" for
 * the default store.
 */
#include "accounts/quota_domains.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "accounts/quota_binding.hpp"
#include "pacing/state_dir.hpp"
#include "platform/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::accounts {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::locked;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The credential digest is the SHA-256 hex of the raw key, which is the form the bindings table
// uses after its "credential:" prefix.
config::ProfileConnection connection(std::string profile, std::string account, std::string key) {
  config::ProfileConnection c;
  c.profile_name = std::move(profile);
  c.account_id = std::move(account);
  c.credential_digest = platform::sha256_hex(key);
  return c;
}

class QuotaDomains : public ::testing::Test {
 protected:
  void SetUp() override { reload(); }
  // Drops any stores from an earlier load before loading again, so the fresh load is the only one
  // holding the directory.
  void reload() {
    legacy_.reset();
    store_.reset();
    // No legacy rate file is passed. A fatal failure here is recorded while SetUp runs, so gtest
    // skips the test body.
    auto loaded = load_accounts_file(dir_.str(), std::nullopt, clock_);
    ASSERT_TRUE(loaded) << loaded.error();
    // The default profile is expected to get back this exact pointer, not a copy of it.
    legacy_ = loaded->rate_store;
    store_ = loaded->accounts;
  }
  std::string accounts_json() const {
    return testing::read_text_file((dir_.path() / "accounts.json").string());
  }
  // Each non-legacy owner gets a directory here holding its owner.lock and rate.json.
  fs::path account_dir(const std::string& owner) const { return dir_.path() / "accounts" / owner; }

  platform::ManualClock clock_;
  TempDir dir_;
  scheduler::RateStatePtr legacy_;
  AccountsStorePtr store_;
};

TEST_F(QuotaDomains, DefaultProfileBindsToTheLegacyStoreAndCreatesNoAccountDirectory) {
  auto c = connection("default", "legacy-nvidia", "nvapi-one");
  // The never-cancelled token and the fixture clock are passed to every open in these tests.
  auto opened = open_quota_domain(*store_, c, platform::CancelToken::never(), clock_);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, legacy_);
  // Both the account key and the credential key are bound to "legacy", and the save writes an
  // empty blocked table of each kind in this exact compact form.
  EXPECT_EQ(accounts_json(), R"({"bindings":{"account:legacy-nvidia":"legacy","credential:)" +
                                 c.credential_digest +
                                 R"(":"legacy"},"blocked_credentials":{},"blocked_accounts":{}})");
  // No accounts/ tree is created, because the legacy domain lives in the state directory itself.
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts"));
}

TEST_F(QuotaDomains, KeysOfOneAccountShareOneDomainAndAnotherAccountGetsItsOwn) {
  // Seed the state directory's rate.json: a new account starts from it.
  dir_.write("rate.json", R"({"version":1,"written_at":0,"calls":[],"cooldown_until":0})");
  // Owner name for team-a, used for its directory and as the binding target.
  const std::string team_a = platform::sha256_hex("account:team-a");
  auto first = open_quota_domain(*store_, connection("work", "team-a", "key-1"),
                                 platform::CancelToken::never(), clock_);
  ASSERT_TRUE(first) << first.error();
  // Opening a new account creates its directory and takes a separate owner lock there.
  EXPECT_TRUE(fs::exists(account_dir(team_a) / "owner.lock"));
  EXPECT_EQ((*first)->rate_file, (account_dir(team_a) / "rate.json").string());

  auto second_key = open_quota_domain(*store_, connection("work", "team-a", "key-2"),
                                      platform::CancelToken::never(), clock_);
  ASSERT_TRUE(second_key) << second_key.error();
  // A second key of the same account yields the same domain pointer rather than a second domain.
  EXPECT_EQ(*second_key, *first);
  // The new credential is also recorded, and it points at team-a's owner.
  EXPECT_EQ(locked(store_->tables)->bindings.at("credential:" + platform::sha256_hex("key-2")),
            team_a);

  auto other = open_quota_domain(*store_, connection("work", "team-b", "key-3"),
                                 platform::CancelToken::never(), clock_);
  ASSERT_TRUE(other) << other.error();
  // A different account id yields a different domain with its own directory and lock.
  EXPECT_NE(*other, *first);
  EXPECT_TRUE(fs::exists(account_dir(platform::sha256_hex("account:team-b")) / "owner.lock"));
}

TEST_F(QuotaDomains, EstablishedAccountTakesTheFastPathAndWritesNothing) {
  auto c = connection("work", "team-a", "key-1");
  ASSERT_TRUE(open_quota_domain(*store_, c, platform::CancelToken::never(), clock_));
  // With the saved file removed, any save on the second open would recreate it, so its absence
  // afterwards shows the second open wrote nothing.
  fs::remove(dir_.path() / "accounts.json");
  ASSERT_TRUE(open_quota_domain(*store_, c, platform::CancelToken::never(), clock_));
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));
}

TEST_F(QuotaDomains, BindingWhoseSaveFailedIsSavedByTheNextRequest) {
  auto c = connection("work", "team-a", "key-1");
  // A directory in the temporary file's place makes the save fail.
  fs::create_directory(dir_.path() / "accounts.tmp");
  // The save goes through accounts.tmp, so it cannot be written and the open fails.
  auto failed = open_quota_domain(*store_, c, platform::CancelToken::never(), clock_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cannot save account state");
  // A failed save leaves no partial accounts.json behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));

  fs::remove(dir_.path() / "accounts.tmp");
  // The retry must save the binding even though the first attempt may already have recorded it in
  // memory.
  auto retried = open_quota_domain(*store_, c, platform::CancelToken::never(), clock_);
  ASSERT_TRUE(retried) << retried.error();
  const std::string owner = platform::sha256_hex("account:team-a");
  // The saved text maps team-a's account key to its hashed owner.
  EXPECT_NE(accounts_json().find(R"("account:team-a":")" + owner + "\""), std::string::npos);

  // Once saved, the fast path is back.
  fs::remove(dir_.path() / "accounts.json");
  ASSERT_TRUE(open_quota_domain(*store_, c, platform::CancelToken::never(), clock_));
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));
}

TEST_F(QuotaDomains, ConflictingOwnersAreRefusedAndNothingIsWritten) {
  // The account key says "legacy" while the credential key names a different owner. Since the two
  // disagree, no single domain can be chosen.
  locked(store_->tables)->bindings["account:team-a"] = "legacy";
  auto c = connection("work", "team-a", "key-1");
  locked(store_->tables)->bindings["credential:" + c.credential_digest] =
      platform::sha256_hex("account:x");
  auto opened = open_quota_domain(*store_, c, platform::CancelToken::never(), clock_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kConflictingOwnersError);
  // The refusal happens before any save.
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));
}

TEST_F(QuotaDomains, AccountWithEmailMovesFromLegacyOntoItsCanonicalOwner) {
  auto c = connection("work", "team-a", "key-1");
  // With an email set, an account bound to legacy moves to its canonical owner instead of staying
  // on the legacy store.
  c.account_email = "dev@example.test";
  locked(store_->tables)->bindings["account:team-a"] = "legacy";
  locked(store_->tables)->blocked_accounts["legacy"] = "quota_exhausted";
  const scheduler::Instant base = clock_.monotonic_now();
  {
    // Legacy pacing to be carried over: two calls, a 60 s cooldown and a model entry with until 30
    // s, failed_at 1 s and 3 failures.
    locked(legacy_->pacing)->calls = {base + 1s, base + 2s};
    locked(legacy_->pacing)->cooldown_until = base + 60s;
    locked(legacy_->pacing)->models["m"] = {base + 30s, base + 1s, 3};
  }
  const std::string canonical = platform::sha256_hex("account:team-a");
  auto opened = open_quota_domain(*store_, c, platform::CancelToken::never(), clock_);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_NE(*opened, legacy_);
  // The new domain is registered under the canonical owner.
  EXPECT_EQ(locked(store_->tables)->quota_domains.at(canonical), *opened);
  auto held = locked((*opened)->pacing);
  const scheduler::PacingState& merged = *held;
  // The legacy calls, cooldown and model failure count all appear in the new domain.
  EXPECT_EQ(merged.calls.size(), 2u);
  EXPECT_EQ(merged.cooldown_until, base + 60s);
  ASSERT_TRUE(merged.models.contains("m"));
  EXPECT_EQ(merged.models.at("m").failures, 3u);
  // The move writes the new owner's rate.json straight away.
  EXPECT_TRUE(fs::exists(account_dir(canonical) / "rate.json"));
  // Both the account binding and the credential binding now point at the canonical owner.
  EXPECT_EQ(locked(store_->tables)->bindings.at("account:team-a"), canonical);
  EXPECT_EQ(locked(store_->tables)->bindings.at("credential:" + c.credential_digest), canonical);
  // The block is copied to the new owner and also stays on "legacy".
  EXPECT_EQ(locked(store_->tables)->blocked_accounts.at(canonical), "quota_exhausted");
  EXPECT_EQ(locked(store_->tables)->blocked_accounts.at("legacy"), "quota_exhausted");
}

TEST_F(QuotaDomains, SecondRouterCannotOpenAnAccountDomainTheFirstHolds) {
  auto c = connection("work", "team-a", "key-1");
  ASSERT_TRUE(open_quota_domain(*store_, c, platform::CancelToken::never(), clock_));
  // Another router's view of the same state directory, which has not opened the domain.
  AccountsStore other(dir_.str());
  auto refused = open_quota_domain(other, c, platform::CancelToken::never(), clock_);
  ASSERT_FALSE(refused);
  // The refusal uses the same owner-lock error text as opening a state directory.
  EXPECT_EQ(refused.error(), "Another pellorin owns this state directory");
}

TEST_F(QuotaDomains, HostedDomainsAreBoundedAndEvictTheOldestIdleOne) {
  // Hosted connections in these tests get the legacy store as their parent; the capacity of 2
  // keeps the eviction small enough to trace.
  locked(store_->tables)->hosted_quota_parent = legacy_;
  locked(store_->tables)->hosted_cache_capacity = 2;
  auto hosted = [](const std::string& key) {
    auto c = connection("hosted-byok", "", key);
    // A hosted connection's account id is its own credential digest; a mismatched id is refused in
    // the last test.
    c.account_id = c.credential_digest;
    return c;
  };
  auto owner_of = [](const config::ProfileConnection& c) {
    return platform::sha256_hex("account:" + c.account_id);
  };
  // The result is kept in a variable, so the k1 domain stays held.
  auto busy = open_quota_domain(*store_, hosted("k1"), platform::CancelToken::never(),
                                clock_);  // held: stays busy
  ASSERT_TRUE(busy) << busy.error();
  // This result is a temporary destroyed at the end of the statement, so the k2 domain is left
  // idle.
  ASSERT_TRUE(open_quota_domain(*store_, hosted("k2"), platform::CancelToken::never(),
                                clock_));  // released: idle
  // Hosted domains add no bindings and trigger no accounts.json save.
  EXPECT_TRUE(locked(store_->tables)->bindings.empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));

  // The cache holds k1 and k2, so k3 needs room. k2 is the oldest idle domain, so it is evicted
  // and the queue becomes k1 then k3.
  auto third = open_quota_domain(*store_, hosted("k3"), platform::CancelToken::never(), clock_);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(locked(store_->tables)->hosted_domains,
            (std::deque<std::string>{owner_of(hosted("k1")), owner_of(hosted("k3"))}));
  EXPECT_FALSE(locked(store_->tables)->quota_domains.contains(owner_of(hosted("k2"))));

  // Both open domains are now held: nothing can be evicted and the queue keeps its order.
  auto full = open_quota_domain(*store_, hosted("k4"), platform::CancelToken::never(), clock_);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), kHostedCacheFullError);
  EXPECT_EQ(locked(store_->tables)->hosted_domains,
            (std::deque<std::string>{owner_of(hosted("k1")), owner_of(hosted("k3"))}));
}

TEST_F(QuotaDomains, HostedDomainWithQueuedOrActiveRequestsIsNotEvicted) {
  locked(store_->tables)->hosted_quota_parent = legacy_;
  locked(store_->tables)->hosted_cache_capacity = 1;
  auto hosted = [](const std::string& key) {
    auto c = connection("hosted-byok", "", key);
    c.account_id = c.credential_digest;
    return c;
  };
  // The owner is derived the same way as for any account, from "account:" plus the digest.
  const std::string first_owner = platform::sha256_hex("account:" + hosted("k1").account_id);
  // Nobody holds the first domain any more, but its counters say it is still in use.
  ASSERT_TRUE(open_quota_domain(*store_, hosted("k1"), platform::CancelToken::never(), clock_));
  // Refers into the domain's counters through the store, so the test can change them between
  // opens.
  telemetry::QueueCounters& counters =
      *locked(store_->tables)->quota_domains.at(first_owner)->counters;

  // One queued request is enough to block eviction at capacity 1.
  counters.queued = 1;
  auto queued = open_quota_domain(*store_, hosted("k2"), platform::CancelToken::never(), clock_);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), kHostedCacheFullError);
  counters.queued = 0;
  // One active request also blocks eviction, and a refused open leaves the queue unchanged.
  counters.active = 1;
  auto active = open_quota_domain(*store_, hosted("k2"), platform::CancelToken::never(), clock_);
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error(), kHostedCacheFullError);
  EXPECT_EQ(locked(store_->tables)->hosted_domains, std::deque<std::string>{first_owner});

  counters.active = 0;
  // With both counters back at zero, k1 is idle and is evicted to make room for k2.
  ASSERT_TRUE(open_quota_domain(*store_, hosted("k2"), platform::CancelToken::never(), clock_));
  EXPECT_FALSE(locked(store_->tables)->quota_domains.contains(first_owner));
  EXPECT_EQ(locked(store_->tables)->hosted_domains.size(), 1u);
}

TEST_F(QuotaDomains, HostedIdentityErrorsAreReturned) {
  locked(store_->tables)->hosted_quota_parent = legacy_;
  // This account id is not the key's digest, so the hosted identity check rejects it.
  auto c = connection("hosted-byok", "not-a-digest", "k1");
  auto refused = open_quota_domain(*store_, c, platform::CancelToken::never(), clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kHostedIdentityError);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::accounts
