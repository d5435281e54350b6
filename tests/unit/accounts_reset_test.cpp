// POST /api/accounts/reset, called as the route calls it: refusals in the router's error form,
// the rule for the caller's upstream key, the accounts lock and the accounts.json write.
#include "main/http/accounts_reset.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "accounts/quota_binding.hpp"
#include "accounts/quota_domains.hpp"
#include "main/request/request_config.hpp"
#include "platform/crypto.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

namespace fs = std::filesystem;
using platform::Json;
using testing::locked;

// Values placed in the two key environment variables. The store only ever holds their SHA-256
// digests, as credential binding keys and blocked-credential entries.
constexpr std::string_view kDefaultKey = "nvapi-default-key";
constexpr std::string_view kLabKey = "nvapi-lab-key";

// Builds a registry of six profiles. "default" has no account id and, as the first test shows,
// resets account "legacy-nvidia" to owner "legacy". "lab" has its own account. "opencode" shares
// lab's key variable but takes the caller's key. "compat" and "router" use other providers, and
// "keyless" names a variable the fixture unsets. The argument is spliced in before "models" to add
// an active_profile member.
std::string registry(std::string_view active_profile_member = "") {
  return R"({"requests_per_minute": 5, )" + std::string(active_profile_member) +
         R"("models": {"chat": {"connection_profile": "default"}}, "profiles": {
    "default": {"api_key_env": "PELLORIN_RESET_TEST_KEY"},
    "lab": {"api_key_env": "PELLORIN_RESET_TEST_LAB_KEY", "account_id": "lab-acct"},
    "opencode": {"api_key_env": "PELLORIN_RESET_TEST_LAB_KEY", "account_id": "oc",
                 "use_opencode_auth": true},
    "compat": {"provider": "compatible", "base_url": "http://127.0.0.1:9/v1",
               "api_key_env": "PELLORIN_RESET_TEST_KEY"},
    "router": {"provider": "openrouter", "api_key_env": "PELLORIN_RESET_TEST_KEY"},
    "keyless": {"api_key_env": "PELLORIN_RESET_TEST_UNSET"}}})";
}

// Hex SHA-256 of a key; credentials and non-legacy owners are stored in this form.
std::string digest(std::string_view key) { return platform::sha256_hex(key); }

// Gives each test a fresh state directory holding the registry and the accounts store, with the
// key variables set for the fixture's lifetime. The handler reads the registry through ConfigState
// on each request, so a test changes profiles by rewriting the file.
class AccountsReset : public ::testing::Test {
 protected:
  void SetUp() override {
    write_registry(registry());
    auto snapshot = config::load_registry(registry_path_);
    ASSERT_TRUE(snapshot) << snapshot.error();
    config_ = std::make_unique<config::ConfigState>(registry_path_, *snapshot);
    // The accounts load runs on a directory with no accounts.json and leaves it absent. Later
    // tests rely on this to show that refusals write nothing.
    auto loaded = accounts::load_accounts_file(dir_.str(), std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error();
    rate_store_ = loaded->rate_store;
    accounts_ = loaded->accounts;
  }

  // Each rewrite gets a later modification time, so the next request reloads it.
  void write_registry(const std::string& text) {
    registry_path_ = dir_.write("registry.json", text);
    // UTIME_OMIT leaves the access time alone. The modification time is set to 1000 seconds plus
    // the write count, so each rewrite is strictly later without depending on clock or filesystem
    // timestamp resolution.
    timespec times[2] = {{0, UTIME_OMIT}, {1000 + ++registry_writes_, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, registry_path_.c_str(), times, 0), 0);
  }

  // Builds the POST request the route would see and calls the handler with the parsed body, the
  // config, the client cache and the store. A cancel token can be passed to act as a client that
  // goes away.
  platform::HttpReply reset(std::string_view body, const platform::Headers& headers = {},
                            platform::CancelToken cancel = platform::CancelToken::never()) {
    platform::HttpRequest request;
    request.method = "POST";
    request.path = "/api/accounts/reset";
    request.headers = headers;
    request.cancel = std::move(cancel);
    return serve_accounts_reset({*config_, clients_, *accounts_}, request,
                                testing::parse_fixture(body));
  }

  // Reads the saved record exactly as written, so a test can compare its whole text.
  std::string accounts_json() const {
    return testing::read_text_file((dir_.path() / "accounts.json").string());
  }

  // Blocks the default profile's owner ("legacy") and its credential.
  void block_default() {
    auto tables = locked(accounts_->tables);
    tables->blocked_accounts["legacy"] = "quota_exhausted";
    tables->blocked_credentials[digest(kDefaultKey)] = "authentication_failed";
  }

  testing::ScopedEnv default_key_{"PELLORIN_RESET_TEST_KEY", std::string(kDefaultKey)};
  testing::ScopedEnv lab_key_{"PELLORIN_RESET_TEST_LAB_KEY", std::string(kLabKey)};
  testing::ScopedEnv unset_{"PELLORIN_RESET_TEST_UNSET", std::nullopt};
  testing::TempDir dir_;
  std::string registry_path_;
  int registry_writes_ = 0;
  std::unique_ptr<config::ConfigState> config_;
  config::ClientCache clients_;
  scheduler::RateStatePtr rate_store_;
  accounts::AccountsStorePtr accounts_;
};

// Every refusal must also carry x-should-retry "false" and completion_state "rejected", besides
// the given status, code and message.
void expect_error(const platform::HttpReply& reply, unsigned status, std::string_view code,
                  std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.text();
  EXPECT_EQ(reply.headers.get("x-should-retry"), "false");
  const Json body = testing::parse_fixture(reply.text());
  EXPECT_EQ(body["error"]["code"], code) << reply.text();
  EXPECT_EQ(body["error"]["message"], message) << reply.text();
  EXPECT_EQ(body["error_details"]["completion_state"], "rejected");
}

// Runs twice, deleting accounts.json each time, so the second reset finds its bindings already
// present and no blocks left, yet still rewrites the file. Both the account key and the default
// credential's digest bind to "legacy", and both blocks are lifted.
TEST_F(AccountsReset, LiftsBothBlocksBindsTheKeysAndWritesTheFile) {
  block_default();
  const std::string expected_file =
      R"({"bindings":{"account:legacy-nvidia":"legacy","credential:)" + digest(kDefaultKey) +
      R"(":"legacy"},"blocked_credentials":{},"blocked_accounts":{}})";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove(dir_.path() / "accounts.json");
    auto reply = reset(R"({"profile":"default"})");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.headers.get("content-type"), "application/json");
    EXPECT_EQ(
        reply.text(),
        R"({"account_id":"legacy-nvidia","connection_profile":"default","ok":true,"rate_window_preserved":true})");
    EXPECT_EQ(accounts_json(), expected_file);
  }
  // A successful write clears the pending-changes flag.
  EXPECT_FALSE(locked(accounts_->tables)->unsaved_changes);

  // A profile with its own account gets the digest of its account key as owner; other blocks
  // stay.
  block_default();
  // This owner is the digest of the whole account key text "account:lab-acct".
  const std::string lab_owner = digest("account:lab-acct");
  locked(accounts_->tables)->blocked_accounts[lab_owner] = "quota_exhausted";
  // The unknown "extra" member is ignored.
  auto lab = reset(R"({"profile":"lab","extra":[1]})");
  EXPECT_EQ(
      lab.text(),
      R"({"account_id":"lab-acct","connection_profile":"lab","ok":true,"rate_window_preserved":true})");
  auto tables = locked(accounts_->tables);
  EXPECT_EQ(tables->bindings.at("credential:" + digest(kLabKey)), lab_owner);
  EXPECT_FALSE(tables->blocked_accounts.contains(lab_owner));
  EXPECT_TRUE(tables->blocked_accounts.contains("legacy"));
  EXPECT_TRUE(tables->blocked_credentials.contains(digest(kDefaultKey)));
}

// Each case is refused with a 400 and leaves the blocks set above in place. The cases are a body
// that is not an object with a string profile, an unknown or untrimmed name, a profile whose key
// variable is unset, and profiles of another provider.
TEST_F(AccountsReset, RefusalsComeInTheRouterErrorFormAndChangeNothing) {
  block_default();
  struct Case {
    std::string body;
    unsigned status;
    std::string code;
    std::string message;
  } cases[] = {
      {"{}", 400, "invalid_request", "Expected account profile"},
      {R"({"profile":3})", 400, "invalid_request", "Expected account profile"},
      {R"({"profile":null})", 400, "invalid_request", "Expected account profile"},
      {R"(["default"])", 400, "invalid_request", "Expected account profile"},
      {R"("default")", 400, "invalid_request", "Expected account profile"},
      {R"({"profile":"nowhere"})", 400, "connection_config_error", "Unknown connection profile"},
      // Used exactly as sent: not trimmed.
      {R"({"profile":"default "})", 400, "connection_config_error", "Unknown connection profile"},
      {R"({"profile":""})", 400, "connection_config_error", "Unknown connection profile"},
      {R"({"profile":"keyless"})", 400, "connection_config_error",
       "Credential unavailable for profile keyless; no credential fallback"},
      {R"({"profile":"compat"})", 400, "connection_config_error", "Expected NVIDIA account"},
      {R"({"profile":"router"})", 400, "connection_config_error", "Expected NVIDIA account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expect_error(reset(c.body), c.status, c.code, c.message);
  }

  // Both keys already bound to different owners.
  locked(accounts_->tables)->bindings["account:legacy-nvidia"] = "legacy";
  locked(accounts_->tables)->bindings["credential:" + digest(kDefaultKey)] = "someone-else";
  expect_error(reset(R"({"profile":"default"})"), 503, "account_state_unavailable",
               accounts::kConflictingOwnersError);

  // Only the two bindings set by hand remain, both blocks survive, nothing is pending and no file
  // was written.
  auto tables = locked(accounts_->tables);
  EXPECT_EQ(tables->bindings.size(), 2u);
  EXPECT_EQ(tables->blocked_accounts.size(), 1u);
  EXPECT_EQ(tables->blocked_credentials.size(), 1u);
  EXPECT_FALSE(tables->unsaved_changes);
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));
}

// A self-referencing symlink in place of the registry makes configuration loading fail before the
// body is looked at. Even bodies that would be refused as invalid therefore get the 503
// configuration error.
TEST_F(AccountsReset, UnreadableRegistryAnswersFirstWhateverTheBody) {
  fs::remove(registry_path_);
  dir_.self_link("registry.json");
  for (std::string_view body : {R"({"profile":"default"})", "{}", "[]"}) {
    SCOPED_TRACE(body);
    const auto reply = reset(body);
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(testing::parse_fixture(reply.text())["error"]["code"], "configuration_error");
    EXPECT_EQ(reply.headers.get("x-should-retry"), "false");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));
}

TEST_F(AccountsReset, CallersKeyReachesOnlyTheProfileItsRequestNames) {
  // "opencode" accepts the caller's key, which then becomes its credential; every other profile
  // refuses a key it is given.
  const std::string refused = "This profile does not accept OpenCode credentials";
  // Each case rewrites the registry and sends key "k" in the named header. A 200 means the key was
  // not applied, because the request's own profile differs from the body's, or because that header
  // is not read at all.
  struct Case {
    std::string name;
    std::string registry_member;  // "active_profile" or nothing
    std::optional<std::string> profile_header;
    std::string key_header;  // header name carrying "k"
    std::string body_profile;
    std::string error;  // empty: 200
  } cases[] = {
      {"no header, no active profile: default is the request's", "", std::nullopt,
       "x-nvidia-upstream-key", "default", refused},
      {"another profile in the body gets no key", "", std::nullopt, "x-nvidia-upstream-key", "lab",
       ""},
      {"header names the body's profile", "", "lab", "x-nvidia-upstream-key", "lab", refused},
      {"header names another profile", "", "lab", "x-nvidia-upstream-key", "default", ""},
      {"empty header is a name", "", "", "x-nvidia-upstream-key", "default", ""},
      {"header that is not text counts as absent", "", "\x80", "x-nvidia-upstream-key", "default",
       refused},
      {"active profile decides without a header", R"("active_profile": "lab", )", std::nullopt,
       "x-nvidia-upstream-key", "lab", refused},
      {"active profile that is not text", R"("active_profile": 3, )", std::nullopt,
       "x-nvidia-upstream-key", "default", refused},
      {"header wins over the active profile", R"("active_profile": "lab", )", "default",
       "x-nvidia-upstream-key", "lab", ""},
      {"the twin key header is not read", "", std::nullopt, "x-tarnwick-upstream-key", "default",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_registry(registry(c.registry_member));
    platform::Headers headers;
    // The profile header is added only when the case has one; an empty value is still sent and
    // counts as a profile name.
    if (c.profile_header) headers.add("x-nvidia-connection-profile", *c.profile_header);
    headers.add(c.key_header, "k");
    auto reply = reset(R"({"profile":")" + c.body_profile + R"("})", headers);
    if (c.error.empty()) {
      EXPECT_EQ(reply.status, 200u) << reply.text();
    } else {
      expect_error(reply, 400, "connection_config_error", c.error);
    }
  }

  // The twin profile header is not read either: the request's profile stays "default".
  platform::Headers twin;
  twin.add("x-tarnwick-connection-profile", "opencode");
  twin.add("x-nvidia-upstream-key", " client-key ");
  EXPECT_EQ(reset(R"({"profile":"opencode"})", twin).status, 200u);
  // The caller's key was not applied, so its digest gained no credential binding.
  EXPECT_FALSE(locked(accounts_->tables)->bindings.contains("credential:" + digest("client-key")));

  platform::Headers own;
  own.add("x-nvidia-connection-profile", "opencode");
  own.add("x-nvidia-upstream-key", " client-key ");
  // With a matching profile header, the "opencode" reset takes the caller's key, trims its spaces
  // and binds the digest of "client-key".
  EXPECT_EQ(reset(R"({"profile":"opencode"})", own).status, 200u);
  EXPECT_TRUE(locked(accounts_->tables)->bindings.contains("credential:" + digest("client-key")));
}

// When hosted_quota_parent is set, the reset checks existing bindings instead of making them. The
// "default" profile has no account id, so it is refused and its block stays. "hosted" uses the
// key's digest as its account id, succeeds without adding bindings and lifts both blocks. A
// credential binding to "legacy" then makes it conflict.
TEST_F(AccountsReset, HostedQuotaModeChecksTheBindingsInsteadOfMakingThem) {
  locked(accounts_->tables)->hosted_quota_parent = rate_store_;
  write_registry(
      R"({"requests_per_minute": 5, "models": {"chat": {"connection_profile": "default"}},
      "profiles": {
      "default": {"api_key_env": "PELLORIN_RESET_TEST_KEY"},
      "hosted": {"api_key_env": "PELLORIN_RESET_TEST_KEY", "account_id": ")" +
      digest(kDefaultKey) + R"("}}})");
  // The hosted owner is the digest of "account:" followed by the account id.
  const std::string owner = digest("account:" + digest(kDefaultKey));
  locked(accounts_->tables)->blocked_accounts[owner] = "quota_exhausted";
  locked(accounts_->tables)->blocked_credentials[digest(kDefaultKey)] = "authentication_failed";

  expect_error(reset(R"({"profile":"default"})"), 503, "account_state_unavailable",
               accounts::kHostedIdentityError);
  EXPECT_EQ(locked(accounts_->tables)->blocked_accounts.size(), 1u);

  EXPECT_EQ(reset(R"({"profile":"hosted"})").status, 200u);
  // Both blocks were lifted and the binding map stays empty.
  EXPECT_EQ(accounts_json(), R"({"bindings":{},"blocked_credentials":{},"blocked_accounts":{}})");

  locked(accounts_->tables)->bindings["credential:" + digest(kDefaultKey)] = "legacy";
  expect_error(reset(R"({"profile":"hosted"})"), 503, "account_state_unavailable",
               accounts::kHostedBindingConflictError);
}

// A directory at accounts.tmp makes the save fail. The blocks are still lifted in memory and
// unsaved_changes stays set, so a later successful save writes them.
TEST_F(AccountsReset, FailedWriteKeepsTheLiftedBlocksForTheNextSave) {
  const std::string lab_owner = digest("account:lab-acct");
  locked(accounts_->tables)->blocked_accounts[lab_owner] = "quota_exhausted";
  locked(accounts_->tables)->blocked_credentials[digest(kLabKey)] = "authentication_failed";
  fs::create_directory(dir_.path() / "accounts.tmp");
  expect_error(reset(R"({"profile":"lab"})"), 503, "account_state_unavailable",
               "Cannot save account state");
  {
    auto tables = locked(accounts_->tables);
    EXPECT_TRUE(tables->blocked_accounts.empty());
    EXPECT_TRUE(tables->blocked_credentials.empty());
    EXPECT_TRUE(tables->unsaved_changes);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));

  // A request that binds, and so saves when something is pending, writes the lifted blocks.
  fs::remove(dir_.path() / "accounts.tmp");
  // Builds the lab connection as an ordinary request would, using the same config state and client
  // cache.
  auto document = load_config_for_request(*config_, platform::CancelToken::never());
  ASSERT_TRUE(document);
  auto connection = config::build_profile_connection(
      clients_, config::RegistryView((*document)->view), "lab", std::nullopt);
  ASSERT_TRUE(connection) << connection.error();
  auto opened =
      accounts::open_quota_domain(*accounts_, *connection, platform::CancelToken::never());
  ASSERT_TRUE(opened) << opened.error();
  // The file now holds the lab bindings together with the empty block maps left by the failed
  // reset.
  EXPECT_EQ(accounts_json(), R"({"bindings":{"account:lab-acct":")" + lab_owner +
                                 R"(","credential:)" + digest(kLabKey) + R"(":")" + lab_owner +
                                 R"("},"blocked_credentials":{},"blocked_accounts":{}})");
  EXPECT_FALSE(locked(accounts_->tables)->unsaved_changes);
}

// The reply of a cancelled wait, as at every other wait: the store refused nothing.
TEST_F(AccountsReset, ClientGoneWhileWaitingForTheAccountsLockGetsTheCancelledReply) {
  block_default();
  platform::CancelToken token;
  platform::HttpReply reply;
  {
    // Holding the accounts lock here makes the handler thread block on it.
    auto held = locked(accounts_->tables);
    std::thread waiter([&] { reply = reset(R"({"profile":"default"})", {}, token); });
    // Cancel only once the handler is counted as a waiter, so the cancellation reaches that wait
    // and not some earlier step.
    EXPECT_TRUE(testing::eventually([&] { return accounts_->tables.waiters() == 1; }));
    token.cancel();
    waiter.join();
  }
  // No binding was made and the block is still present.
  expect_error(reply, 503, "scheduler_unavailable", "Cancelled");
  auto tables = locked(accounts_->tables);
  EXPECT_TRUE(tables->bindings.empty());
  EXPECT_EQ(tables->blocked_accounts.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.json"));
}

// Ten resets of each profile run at once, and every one must succeed. The file must hold the
// bindings of both profiles and no blocks, so no writer replaced the file with maps missing
// another's changes, and no temporary file is left behind.
TEST_F(AccountsReset, ConcurrentResetsWriteOneAfterTheOther) {
  block_default();
  locked(accounts_->tables)->blocked_accounts[digest("account:lab-acct")] = "quota_exhausted";
  std::vector<std::thread> threads;
  std::vector<unsigned> statuses(20);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = reset(i % 2 == 0 ? R"({"profile":"default"})" : R"({"profile":"lab"})").status;
    });
  }
  for (auto& thread : threads) thread.join();
  for (unsigned status : statuses) EXPECT_EQ(status, 200u);

  auto saved = accounts::parse_saved_accounts(accounts_json());
  ASSERT_TRUE(saved) << saved.error();
  const accounts::TextMap bindings = {
      {"account:lab-acct", digest("account:lab-acct")},
      {"account:legacy-nvidia", "legacy"},
      {"credential:" + digest(kDefaultKey), "legacy"},
      {"credential:" + digest(kLabKey), digest("account:lab-acct")},
  };
  EXPECT_EQ(saved->bindings, bindings);
  EXPECT_TRUE(saved->blocked_accounts.empty());
  EXPECT_TRUE(saved->blocked_credentials.empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts.tmp"));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
