/*
 * Tests main::load_account_state, which maps a profile connection to the rate store that paces it.
 * A local Dispatcher struct stands in for start-up state: DispatchShared with the state directory,
 * the accounts store and the openrouter store loaded from a TempDir, plus the hosting mode that
 * site() passes along. The tests check which store each provider kind and hosting mode gets, where
 * its rate.json lives (under accounts/ or providers/, named by SHA-256 hex digests) and which
 * bindings are recorded. They also cover concurrent first loads, lock waits cut short by a token,
 * and refusal when a second router finds the directory's owner lock taken.
 */
#include "scheduler/account_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/quota_binding.hpp"
#include "pacing/state_dir.hpp"
#include "platform/crypto.hpp"
#include "support/eventually.hpp"
#include "support/locked.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::locked;
using scheduler::Hosting;

// What start-up leaves for choosing rate stores: the state directory's own store (held for its
// owner lock) and accounts, and the OpenRouter store.
struct Dispatcher {
  scheduler::DispatchShared shared;
  scheduler::RateStatePtr rate_store;
  // kLocal unless a test sets kHosted or kHostedQuota before loading.
  Hosting hosting = Hosting::kLocal;

  // Built on each call, so a hosting mode changed after construction applies to the next load.
  scheduler::DispatchSite site() { return {shared, "", hosting}; }
};

scheduler::ProviderEndpointStore endpoint(Dispatcher& state, const std::string& key) {
  // at throws for a missing key; the entry is locked on its own and its store is returned by
  // value.
  scheduler::ProviderEndpointEntry entry = locked(state.shared.provider_endpoints)->at(key);
  return *locked(*entry);
}

namespace fs = std::filesystem;
using config::ProviderKind;
using scheduler::RateStatePtr;

// The credential digest is the SHA-256 hex of `key`; base URL and the limit of 40 requests per
// minute are the same for every connection unless a test changes them.
config::ProfileConnection connection(ProviderKind kind, std::string profile, std::string account,
                                     std::string key) {
  config::ProfileConnection c;
  c.provider_kind = kind;
  c.profile_name = std::move(profile);
  c.account_id = std::move(account);
  c.credential_digest = platform::sha256_hex(key);
  c.base_url = "http://127.0.0.1:9000/v1";
  c.requests_per_minute = 40;
  return c;
}

std::shared_ptr<Dispatcher> router_on(const std::string& state_dir) {
  auto state = std::make_shared<Dispatcher>();
  state->shared.state_dir = state_dir;
  // rate_store is the state directory's own store; the accounts store is shared with the loads
  // below.
  auto loaded = accounts::load_accounts_file(state_dir, std::nullopt);
  EXPECT_TRUE(loaded) << loaded.error();
  if (!loaded) return nullptr;
  state->rate_store = loaded->rate_store;
  state->shared.accounts = loaded->accounts;
  // The openrouter store gets a subdirectory of its own.
  auto openrouter =
      scheduler::open_state_dir((fs::path(state_dir) / "openrouter").string(), std::nullopt);
  EXPECT_TRUE(openrouter) << openrouter.error();
  if (openrouter) state->shared.openrouter_rate_store = *openrouter;
  return state;
}

std::string endpoint_key(const std::string& base_url, const std::string& account) {
  return platform::sha256_hex(base_url + ":" + account);
}

class LoadAccountState : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = router_on(dir_.str());
    ASSERT_NE(state_, nullptr);
  }
  RateStatePtr load(const config::ProfileConnection& c) {
    auto store = load_account_state(state_->site(), c, platform::CancelToken::never());
    EXPECT_TRUE(store) << (store ? "" : platform::to_compact(store.error().body));
    // Null on failure, after the EXPECT reports the error body.
    return store ? *store : nullptr;
  }

  testing::TempDir dir_;
  std::shared_ptr<Dispatcher> state_;
};

TEST_F(LoadAccountState, KeysOfOneNvidiaAccountShareOneDomainAndAnotherAccountGetsItsOwn) {
  RateStatePtr first = load(connection(ProviderKind::kNvidia, "work", "team-a", "key-1"));
  RateStatePtr second = load(connection(ProviderKind::kNvidia, "work", "team-a", "key-2"));
  RateStatePtr other = load(connection(ProviderKind::kNvidia, "work", "team-b", "key-3"));
  ASSERT_TRUE(first && second && other);

  const fs::path team_a = dir_.path() / "accounts" / platform::sha256_hex("account:team-a");
  // Two keys of team-a give the same store, kept under accounts/ at the digest of
  // "account:team-a"; team-b gets another, and key-2's credential binding points to team-a's
  // domain.
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->rate_file, (team_a / "rate.json").string());
  EXPECT_NE(other, first);
  EXPECT_EQ(
      other->rate_file,
      (dir_.path() / "accounts" / platform::sha256_hex("account:team-b") / "rate.json").string());
  EXPECT_EQ(locked(state_->shared.accounts->tables)
                ->bindings.at("credential:" + platform::sha256_hex("key-2")),
            platform::sha256_hex("account:team-a"));
}

TEST_F(LoadAccountState, OpenRouterRequestsShareTheOneOpenRouterStore) {
  RateStatePtr a = load(connection(ProviderKind::kOpenRouter, "or-1", "legacy-nvidia", "k1"));
  RateStatePtr b = load(connection(ProviderKind::kOpenRouter, "or-2", "team-x", "k2"));
  // Both kOpenRouter connections, whatever their account, get the shared openrouter store, with no
  // binding recorded and no accounts.json written.
  EXPECT_EQ(a, state_->shared.openrouter_rate_store);
  EXPECT_EQ(b, state_->shared.openrouter_rate_store);
  EXPECT_TRUE(locked(state_->shared.accounts->tables)->bindings.empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));
}

TEST_F(LoadAccountState, CompatibleEndpointStoreFollowsBaseUrlAndAccount) {
  auto local = connection(ProviderKind::kCompatible, "local", "team-a", "k1");
  RateStatePtr first = load(local);
  ASSERT_TRUE(first);
  const fs::path expected_dir =
      dir_.path() / "providers" / endpoint_key("http://127.0.0.1:9000/v1", "team-a");
  EXPECT_EQ(first->rate_file, (expected_dir / "rate.json").string());
  // The endpoint directory gets an owner.lock, and its entry takes the connection's
  // requests_per_minute, 40, as pacing_limit.
  EXPECT_TRUE(fs::exists(expected_dir / "owner.lock"));
  EXPECT_EQ(endpoint(*state_, expected_dir.filename().string()).pacing_limit, 40u);

  // Another profile and key on the same URL and account: the same store, with the latest limit.
  auto same = connection(ProviderKind::kCompatible, "local-2", "team-a", "k2");
  // A later load of the same endpoint with limit 0 replaces the 40, so the latest load's limit
  // wins.
  same.requests_per_minute = 0;
  EXPECT_EQ(load(same), first);
  EXPECT_EQ(endpoint(*state_, expected_dir.filename().string()).pacing_limit, 0u);

  RateStatePtr other_account = load(connection(ProviderKind::kCompatible, "local", "team-b", "k1"));
  ASSERT_TRUE(other_account);
  EXPECT_NE(other_account, first);
  EXPECT_EQ(
      other_account->rate_file,
      (dir_.path() / "providers" / endpoint_key("http://127.0.0.1:9000/v1", "team-b") / "rate.json")
          .string());

  auto other_url = connection(ProviderKind::kCompatible, "local", "team-a", "k1");
  other_url.base_url = "http://127.0.0.1:9001/v1";
  EXPECT_NE(load(other_url), first);
  // Three entries: team-a on port 9000, team-b on 9000 and team-a on 9001.
  EXPECT_EQ(locked(state_->shared.provider_endpoints)->size(), 3u);
  // Compatible endpoints never touch the account bindings.
  EXPECT_TRUE(locked(state_->shared.accounts->tables)->bindings.empty());
}

TEST_F(LoadAccountState, HostedOperationBindsNvidiaRequestsUnderTheHostedProfileName) {
  // Locally the "default" profile is paced by the state directory's own store; in hosted
  // operation its name no longer counts, so the account gets a domain of its own.
  auto c = connection(ProviderKind::kNvidia, "default", "team-a", "key-1");
  // Locally a kNvidia "default" profile is paced by the directory's own store.
  EXPECT_EQ(load(c), state_->rate_store);

  // A fresh router on a subdirectory, so the hosted load finds no binding left by the local one.
  auto fresh = router_on((dir_.path() / "hosted").string());
  ASSERT_NE(fresh, nullptr);
  fresh->hosting = Hosting::kHosted;
  auto hosted = load_account_state(fresh->site(), c, platform::CancelToken::never());
  ASSERT_TRUE(hosted) << platform::to_compact(hosted.error().body);
  // In hosted mode the account gets its own store, bound under "account:team-a" to that key's
  // digest.
  EXPECT_NE(*hosted, fresh->rate_store);
  EXPECT_EQ(locked(fresh->shared.accounts->tables)->bindings.at("account:team-a"),
            platform::sha256_hex("account:team-a"));
  EXPECT_EQ(c.profile_name, "default");  // the caller's connection is left alone
}

TEST_F(LoadAccountState, HostedQuotaSendsEveryKindToTheHostedQuotaDomain) {
  // With kHostedQuota and hosted_quota_parent set, a kCompatible connection whose account id is
  // its credential digest is stored under accounts/ like any account domain, and no providers/
  // directory is made.
  state_->hosting = Hosting::kHostedQuota;
  locked(state_->shared.accounts->tables)->hosted_quota_parent = state_->rate_store;
  auto c = connection(ProviderKind::kCompatible, "byok", "", "customer-key");
  c.account_id = c.credential_digest;
  RateStatePtr store = load(c);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->rate_file, (dir_.path() / "accounts" /
                               platform::sha256_hex("account:" + c.account_id) / "rate.json")
                                  .string());
  EXPECT_FALSE(fs::exists(dir_.path() / "providers"));

  // A kNvidia connection in the same mode is refused with 503 account_state_unavailable and the
  // hosted identity message.
  auto refused =
      load_account_state(state_->site(), connection(ProviderKind::kNvidia, "p", "x", "k"),
                         platform::CancelToken::never());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503u);
  EXPECT_EQ(refused.error().body["error"]["code"], "account_state_unavailable");
  EXPECT_EQ(refused.error().body["error"]["message"], accounts::kHostedIdentityError);
}

TEST_F(LoadAccountState, ConcurrentFirstRequestsForOneEndpointBothSucceedAndShareOneStore) {
  const auto c = connection(ProviderKind::kCompatible, "local", "team-a", "k1");
  std::expected<RateStatePtr, ErrorReply> results[2];
  std::vector<std::thread> threads;
  {
    // Both requests queue behind the map's lock, so they reach the empty endpoint together.
    auto held = locked(state_->shared.provider_endpoints);
    for (auto& result : results) {
      threads.emplace_back(
          [&] { result = load_account_state(state_->site(), c, platform::CancelToken::never()); });
    }
    EXPECT_TRUE(pellorin::testing::eventually(
        [&] { return state_->shared.provider_endpoints.waiters() == 2; }));
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result) << platform::to_compact(result.error().body);
    ASSERT_NE(*result, nullptr);
  }
  // Both loads succeed with the same store and leave a single map entry.
  EXPECT_EQ(*results[0], *results[1]);
  EXPECT_EQ(locked(state_->shared.provider_endpoints)->size(), 1u);
}

// A client that goes away while its request waits for an account's lock gets the reply of a
// cancelled wait, as at every other wait, not a refusal of the account store.
TEST_F(LoadAccountState, AWaitCutShortByTheTokenGivesTheCancelledReply) {
  // Holds the given lock, starts one load that must wait on it, waits until it is queued, then
  // cancels its token; the lock is released when the lambda returns, after the waiter has
  // finished.
  const auto cancelled_behind = [&](auto& guarded, const config::ProfileConnection& c) {
    auto held = guarded.lock(platform::CancelToken::never());
    EXPECT_TRUE(held.has_value());
    const platform::CancelToken token;
    std::expected<RateStatePtr, ErrorReply> result;
    std::thread waiter([&] { result = load_account_state(state_->site(), c, token); });
    EXPECT_TRUE(pellorin::testing::eventually([&] { return guarded.waiters() == 1; }));
    token.cancel();
    waiter.join();
    return result;
  };
  const std::expected<RateStatePtr, ErrorReply> results[] = {
      // The account's quota domain, behind the accounts' lock.
      cancelled_behind(state_->shared.accounts->tables,
                       connection(ProviderKind::kNvidia, "work", "team-a", "key-1")),
      // A compatible endpoint's store, behind the endpoint map's lock.
      cancelled_behind(state_->shared.provider_endpoints,
                       connection(ProviderKind::kCompatible, "local", "team-a", "k1")),
  };
  // Both cancelled waits give 503 scheduler_unavailable "Cancelled", not
  // account_state_unavailable.
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 503u);
    EXPECT_EQ(platform::to_compact(result.error().body["error"]),
              R"({"code":"scheduler_unavailable","message":"Cancelled","param":null,)"
              R"("type":"api_error"})");
  }
}

TEST_F(LoadAccountState, SecondRouterOnTheSameDirectoryGetsTheOwnerLockError) {
  auto nvidia = connection(ProviderKind::kNvidia, "work", "team-a", "key-1");
  auto compatible = connection(ProviderKind::kCompatible, "local", "team-a", "k1");
  ASSERT_TRUE(load(nvidia));
  ASSERT_TRUE(load(compatible));

  // The second router's view: its own accounts store and endpoint map on the same directory.
  Dispatcher second;
  second.shared.state_dir = dir_.str();
  second.shared.accounts = std::make_shared<accounts::AccountsStore>(dir_.str());
  for (const config::ProfileConnection* c : {&nvidia, &compatible}) {
    auto refused = load_account_state(second.site(), *c, platform::CancelToken::never());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 503u);
    EXPECT_EQ(platform::to_compact(refused.error().body["error"]),
              R"({"code":"account_state_unavailable","message":"Another pellorin owns this )"
              R"(state directory","param":null,"type":"api_error"})");
    // The error details mark the request as rejected.
    EXPECT_EQ(refused.error().body["error_details"]["completion_state"], "rejected");
  }
  // Nothing was opened: the entry made for the endpoint holds no store.
  for (const auto& [key, entry] : *locked(second.shared.provider_endpoints)) {
    EXPECT_EQ(locked(*entry)->store, nullptr) << key;
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
