/*
 * Unit tests for loading and saving the persisted account record, accounts.json, in a state
 * directory. load_accounts_file first opens the directory's rate store. When the file exists, it
 * then parses the file into the three text maps bindings, blocked_credentials and
 * blocked_accounts, which the returned AccountsStore keeps behind its lock. save_accounts_file
 * writes those maps through a temporary file, accounts.tmp. Each test uses its own TempDir,
 * because a loaded rate store holds an owner lock on its directory until it is released, as the
 * rate-store error test shows.
 */
#include "accounts/accounts_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pacing/state_dir.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::accounts {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::locked;

using testing::TempDir;

// A 64-digit lowercase hex quota owner, with the same digits upper-cased on the next line; both
// forms load as valid owners.
const std::string kOwnerA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kOwnerUpper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

// Loads the given text from a fresh directory and returns the error message, or an empty string on
// success. Any loaded store is dropped when the call returns.
std::string load_error(const std::string& accounts_json) {
  TempDir dir;
  dir.write("accounts.json", accounts_json);
  auto loaded = load_accounts_file(dir.str(), std::nullopt);
  return loaded ? "" : loaded.error();
}

// With no accounts.json the load succeeds with empty maps and exactly one quota domain, "legacy".
// That domain is the same rate store the result hands back, and the load creates neither
// accounts.json nor rate.json.
TEST(LoadAccountsFile, MissingFileStartsEmptyWithTheLegacyDomainAndWritesNothing) {
  TempDir dir;
  auto loaded = load_accounts_file(dir.str(), std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error();
  AccountsStore& store = *loaded->accounts;
  EXPECT_EQ(store.state_dir, dir.str());
  EXPECT_TRUE(locked(store.tables)->bindings.empty());
  EXPECT_TRUE(locked(store.tables)->blocked_credentials.empty());
  EXPECT_TRUE(locked(store.tables)->blocked_accounts.empty());
  ASSERT_EQ(locked(store.tables)->quota_domains.size(), 1u);
  EXPECT_EQ(locked(store.tables)->quota_domains.at("legacy"), loaded->rate_store);
  EXPECT_TRUE(locked(store.tables)->hosted_domains.empty());
  EXPECT_EQ(locked(store.tables)->hosted_quota_parent, nullptr);
  // The hosted cache capacity is pinned at 16384 so that any change to the default shows up here.
  EXPECT_EQ(locked(store.tables)->hosted_cache_capacity, 16384u);
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/accounts.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/rate.json"));
}

// Two layouts are accepted. One is an object with the three named maps, where an unknown member
// such as "other" is ignored and surrounding whitespace is allowed. The other is an array of
// exactly three maps in the order bindings, blocked_credentials, blocked_accounts. In the object,
// "account:a" appears twice and the later value, kOwnerA, is the one kept.
TEST(LoadAccountsFile, ReadsBothFormsAndKeepsTheLastOfARepeatedKey) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"object",
       " \n{\"blocked_accounts\":{\"legacy\":\"quota_exhausted\"},\"other\":[1],"
       "\"bindings\":{\"account:a\":\"legacy\",\"account:a\":\"" +
           kOwnerA +
           "\"},"
           "\"blocked_credentials\":{\"abc\":\"authentication_failed\"}}\t\r\n"},
      {"array", "[{\"account:a\":\"" + kOwnerA +
                    "\"},{\"abc\":\"authentication_failed\"},"
                    "{\"legacy\":\"quota_exhausted\"}]"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("accounts.json", c.text);
    auto loaded = load_accounts_file(dir.str(), std::nullopt);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    AccountsStore& store = *loaded->accounts;
    EXPECT_EQ(locked(store.tables)->bindings, (TextMap{{"account:a", kOwnerA}})) << c.name;
    EXPECT_EQ(locked(store.tables)->blocked_credentials,
              (TextMap{{"abc", "authentication_failed"}}))
        << c.name;
    EXPECT_EQ(locked(store.tables)->blocked_accounts, (TextMap{{"legacy", "quota_exhausted"}}))
        << c.name;
  }
}

// Each case gets the same generic message: empty or blank text, an empty object or array, arrays
// of two or four maps, null, a missing map or a repeated top-level map, text after the object, a
// non-string binding value, a map given as an array, and a leading UTF-8 byte order mark.
TEST(LoadAccountsFile, RefusesFilesThatAreNotTheRecord) {
  const std::string invalid = "Invalid account state; refusing quota reset";
  const std::string empty_maps = R"("bindings":{},"blocked_credentials":{},"blocked_accounts":{})";
  const std::string cases[] = {
      "",
      "   ",
      "{}",
      "[]",
      "[{},{}]",
      "[{},{},{},{}]",
      "null",
      R"({"bindings":{},"blocked_credentials":{}})",
      "{" + empty_maps + R"(,"bindings":{}})",
      "{" + empty_maps + "} {}",
      R"({"bindings":{"account:a":5},"blocked_credentials":{},"blocked_accounts":{}})",
      R"({"bindings":[],"blocked_credentials":{},"blocked_accounts":{}})",
      "\xEF\xBB\xBF{" + empty_maps + "}",
  };
  for (const std::string& text : cases) EXPECT_EQ(load_error(text), invalid) << text;
}

// Only binding values are checked as quota owners, and only "legacy" or exactly 64 hex digits in
// either case pass. Too short, too long, a trailing space, "Legacy", a non-hex digit and the empty
// string are refused.
TEST(LoadAccountsFile, ChecksEveryQuotaOwner) {
  struct Case {
    std::string owner;
    bool valid;
  };
  const Case cases[] = {
      {"legacy", true},
      {kOwnerA, true},
      {kOwnerUpper, true},
      {kOwnerA.substr(1), false},
      {kOwnerA + "0", false},
      {"legacy ", false},
      {"Legacy", false},
      {kOwnerA.substr(1) + "g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The account binding is always valid, so only the credential binding's owner decides the
    // case. The blocked_accounts entry with an empty value never causes a refusal.
    const std::string text =
        R"({"bindings":{"account:x":"legacy","credential:y":")" + c.owner +
        R"("},"blocked_credentials":{},"blocked_accounts":{"not checked":""}})";
    EXPECT_EQ(load_error(text), c.valid ? "" : "Invalid persisted account quota owner") << c.owner;
  }
}

// A directory in place of accounts.json cannot be read as a file. The failed load must drop the
// rate store it had already opened, which the reopen of the same directory below confirms.
TEST(LoadAccountsFile, UnreadableFileStopsTheLoadAndReleasesTheRateStore) {
  TempDir dir;
  std::filesystem::create_directory(dir.str() + "/accounts.json");
  auto loaded = load_accounts_file(dir.str(), std::nullopt);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Cannot read account state");
  // The owner lock went with the released store.
  EXPECT_TRUE(scheduler::open_state_dir(dir.str(), std::nullopt));

  // A file whose metadata cannot be read is not a missing file.
  TempDir looped;
  // A symlink to itself makes the existence check fail with an error rather than report the file
  // as absent, so the load fails instead of starting empty.
  looped.self_link("accounts.json");
  auto from_loop = load_accounts_file(looped.str(), std::nullopt);
  ASSERT_FALSE(from_loop);
  EXPECT_EQ(from_loop.error(), "Cannot read account state");
}

// The first result stays alive and keeps the directory's owner lock, so the second load fails with
// the rate store's own message passed through unchanged.
TEST(LoadAccountsFile, PassesOnTheRateStoreError) {
  TempDir dir;
  auto first = load_accounts_file(dir.str(), std::nullopt);
  ASSERT_TRUE(first);
  auto second = load_accounts_file(dir.str(), std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Another pellorin owns this state directory");
}

// The state directory is a subdirectory the test never creates, and the legacy file's path is
// given separately. The one call recorded there ends up in the new store's pacing state, with a
// ManualClock passed in place of the system clock.
TEST(LoadAccountsFile, HandsTheLegacyRateFileToTheRateStore) {
  TempDir dir;
  platform::ManualClock clock;
  const std::string legacy =
      dir.write("old-rate.json",
                R"({"version":1,"written_at":1767225600,"calls":[1767225599],"cooldown_until":0})");
  auto loaded = load_accounts_file(dir.str() + "/state", legacy, clock);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(locked(loaded->rate_store->pacing)->calls.size(), 1u);
}

// The output has no whitespace and lists members in key order rather than the order given. The
// quote inside a key is escaped, and the non-ASCII character stays raw UTF-8. A successful save
// leaves no temporary file behind.
TEST(SaveAccountsFile, WritesCompactMembersInOrder) {
  TempDir dir;
  ASSERT_TRUE(save_accounts_file(dir.str(),
                                 {{"credential:abc", "legacy"}, {"account:t\"\u00e9", kOwnerA}},
                                 {{"abc", "authentication_failed"}}, {}));
  EXPECT_EQ(testing::read_text_file(dir.str() + "/accounts.json"),
            "{\"bindings\":{\"account:t\\\"\u00e9\":\"" + kOwnerA +
                "\",\"credential:abc\":\"legacy\"},"
                "\"blocked_credentials\":{\"abc\":\"authentication_failed\"},"
                "\"blocked_accounts\":{}}");
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/accounts.tmp"));
}

// Upper-case hex owners and arbitrary blocked-account values such as "x" come back unchanged after
// a save and load.
TEST(SaveAccountsFile, RoundTripsThroughLoad) {
  TempDir dir;
  const TextMap bindings = {
      {"account:team-a", kOwnerA}, {"credential:d1", kOwnerUpper}, {"account:default", "legacy"}};
  const TextMap blocked_credentials = {{"d2", "authentication_failed"}};
  const TextMap blocked_accounts = {{kOwnerA, "quota_exhausted"}, {"legacy", "x"}};
  ASSERT_TRUE(save_accounts_file(dir.str(), bindings, blocked_credentials, blocked_accounts));
  auto loaded = load_accounts_file(dir.str(), std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(locked(loaded->accounts->tables)->bindings, bindings);
  EXPECT_EQ(locked(loaded->accounts->tables)->blocked_credentials, blocked_credentials);
  EXPECT_EQ(locked(loaded->accounts->tables)->blocked_accounts, blocked_accounts);
}

TEST(SaveAccountsFile, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  ASSERT_TRUE(save_accounts_file(dir.str(), {{"account:a", "legacy"}}, {}, {}));
  const std::string previous = testing::read_text_file(dir.str() + "/accounts.json");

  // A directory occupying accounts.tmp means the temporary file cannot be created, and the earlier
  // accounts.json must stay byte for byte as it was.
  std::filesystem::create_directory(dir.str() + "/accounts.tmp");
  auto not_created = save_accounts_file(dir.str(), {}, {}, {});
  ASSERT_FALSE(not_created);
  EXPECT_EQ(not_created.error(), "Cannot save account state");
  EXPECT_EQ(testing::read_text_file(dir.str() + "/accounts.json"), previous);

  TempDir other;
  // Here accounts.json is a non-empty directory, so the temporary file is written but cannot
  // replace it, which gives the distinct publish error.
  other.write("accounts.json/occupied", "x");
  auto not_published = save_accounts_file(other.str(), {}, {}, {});
  ASSERT_FALSE(not_published);
  EXPECT_EQ(not_published.error(), "Cannot publish account state");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::accounts
