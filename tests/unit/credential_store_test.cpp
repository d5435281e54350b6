// The credential store's operations against the in-memory platform store: write-once records,
// reads only for the exact binding, the secret's form, platform failures and the management lock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "config/profile_connection.hpp"
#include "credential_store/memory_backend.hpp"
#include "credential_store/store.hpp"
#include "platform/crypto.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::credential_store {
namespace {
namespace PELLORIN_TEST_FILE {

constexpr const char* kEntry = "twcred_0123456789abcdef0123456789abcdef";
const std::string kTarget = std::string(kEntry) + "." + std::string(kServiceIdentifier);
// The shared messages that read, digest, save and delete must each return for a stored record that
// does not match or cannot be parsed.
const std::string kMismatch = "OS credential binding mismatch; no credential fallback";
const std::string kInvalid = "OS credential record is invalid; no credential fallback";
const std::string kSecretForm =
    "Credential must be nonempty, at most 1024 bytes and valid for a private HTTP header";

// The binding used by most tests, with an HTTPS origin that the binding checks accept.
Binding binding() { return {kEntry, "compatible", "https://api.example.com"}; }

// Builds the exact text that save_secret stores, as the blob comparison in the round trip shows.
// Nothing is escaped, so secrets passed here must not contain quotation marks or backslashes.
std::string record_text(const Binding& b, int version, const std::string& secret) {
  return R"({"version":)" + std::to_string(version) + R"(,"binding":{"entry":")" + b.entry +
         R"(","provider_id":")" + b.provider_id + R"(","provider_origin":")" + b.provider_origin +
         R"("},"secret":")" + secret + R"("})";
}

// Points the management lock at a private directory for the whole test.
class CredentialStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.str()};
  MemoryBackend backend_;
};

// The stored blob is the record text and the platform user name is the entry ID. The digest is the
// SHA-256 hex of the secret.
TEST_F(CredentialStoreTest, SaveReadDigestDeleteRoundTrip) {
  ASSERT_TRUE(save_secret(backend_, binding(), "sk-test").has_value());
  EXPECT_EQ(backend_.blob(kTarget), record_text(binding(), 1, "sk-test"));
  EXPECT_EQ(backend_.user_name(kTarget), kEntry);

  auto secret = read_secret(backend_, binding());
  ASSERT_TRUE(secret.has_value()) << secret.error();
  EXPECT_EQ(secret->view(), "sk-test");
  auto digest = stored_secret_digest(backend_, binding());
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(*digest, platform::sha256_hex("sk-test"));

  auto again = save_secret(backend_, binding(), "sk-other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "OS credential entry already exists; choose a new entry ID");
  // The refused second save leaves the first record byte for byte as it was.
  EXPECT_EQ(backend_.blob(kTarget), record_text(binding(), 1, "sk-test"));

  ASSERT_TRUE(delete_secret(backend_, binding()).has_value());
  EXPECT_EQ(backend_.size(), 0u);
  auto none = stored_secret_digest(backend_, binding());
  ASSERT_TRUE(none.has_value());
  // With no record, the digest call succeeds with an empty optional, which means not stored rather
  // than an error.
  EXPECT_FALSE(none->has_value());
  // Deleting an entry that is already gone still succeeds.
  EXPECT_TRUE(delete_secret(backend_, binding()).has_value());
  auto missing = read_secret(backend_, binding());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "OS credential is missing; no credential fallback");
  // The operations above create the lock file under LOCALAPPDATA, inside a directory named for the
  // service.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / kServiceIdentifier / "management.lock"));
}

// A planted record that does not match or does not parse blocks all four operations with one
// message, and it is never overwritten or removed. A version 2 record or another origin gives the
// mismatch message. An extra key or trailing text gives the invalid message. A stored secret with
// a space gives the secret-form message.
TEST_F(CredentialStoreTest, ForeignOrBrokenRecordsBlockEveryOperation) {
  Binding other_origin = binding();
  other_origin.provider_origin = "https://other.example";
  struct Case {
    const char* name;
    std::string blob;
    std::string message;
  };
  const Case cases[] = {
      {"version 2", record_text(binding(), 2, "sk"), kMismatch},
      {"another origin", record_text(other_origin, 1, "sk"), kMismatch},
      {"extra key", record_text(binding(), 1, "sk").insert(1, R"("x":1,)"), kInvalid},
      {"text after the record", record_text(binding(), 1, "sk") + "{}", kInvalid},
      {"secret with a space", record_text(binding(), 1, "s k"), kSecretForm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.plant(kTarget, c.blob);
    auto read = read_secret(backend_, binding());
    auto digest = stored_secret_digest(backend_, binding());
    auto save = save_secret(backend_, binding(), "sk-new");
    auto removed = delete_secret(backend_, binding());
    ASSERT_FALSE(read.has_value());
    ASSERT_FALSE(digest.has_value());
    ASSERT_FALSE(save.has_value());
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(read.error(), c.message);
    EXPECT_EQ(digest.error(), c.message);
    EXPECT_EQ(save.error(), c.message);
    EXPECT_EQ(removed.error(), c.message);
    EXPECT_EQ(backend_.blob(kTarget), c.blob);
  }
}

// A secret must be between 1 and 1024 bytes. Space, tab, line feed and DEL are refused. Multibyte
// UTF-8 and punctuation, including the quotation mark and backslash, are accepted.
TEST(CheckSecret, LengthAndBytes) {
  struct Case {
    const char* name;
    std::string secret;
    bool valid;
  };
  const Case cases[] = {
      {"1024 bytes", std::string(1024, 'k'), true},
      {"1025 bytes", std::string(1025, 'k'), false},
      {"empty", "", false},
      {"space", "sk test", false},
      {"tab", "sk\ttest", false},
      {"line feed", "sk\n", false},
      {"delete", "sk\x7F", false},
      {"UTF-8 letters", "sk-\xC3\xA9\xE2\x82\xAC", true},
      {"punctuation", "!~\"\\", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_secret(c.secret);
    EXPECT_EQ(checked.has_value(), c.valid);
    // The message is checked only when a case is meant to fail and did fail, since a failure
    // reported above would make error() meaningless here.
    if (!c.valid && !checked) {
      EXPECT_EQ(checked.error(), kSecretForm);
    }
  }
}

// Each platform failure maps to its own fixed message. A failed write leaves nothing stored.
TEST_F(CredentialStoreTest, PlatformFailuresGetTheirMessages) {
  backend_.fail_writes(true);
  auto save = save_secret(backend_, binding(), "sk");
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error(), "OS credential store write failed");
  backend_.fail_writes(false);

  // Quotation marks escape to two bytes each: with a long origin the record outgrows the
  // platform's 2,560-byte blob.
  std::string host;
  // 49 repeats of a 10-byte label give 490 bytes, plus "com" makes a 493-byte host and a 501-byte
  // origin. The 1024 quotation marks escape to 2048 bytes. 2048 + 501 + 39 entry bytes = 2588,
  // already past 2560 before the keys are counted.
  for (int i = 0; i < 49; ++i) host += "abcdefghi.";
  Binding long_origin{kEntry, "compatible", "https://" + host + "com"};
  auto oversize = save_secret(backend_, long_origin, std::string(1024, '"'));
  ASSERT_FALSE(oversize.has_value());
  EXPECT_EQ(oversize.error(), "OS credential store write failed");
  EXPECT_EQ(backend_.size(), 0u);

  // From here on, the failure switches are turned on and never turned off. The read therefore runs
  // with removes still failing, and the status call runs with reads failing too, yet each gets its
  // own message.
  ASSERT_TRUE(save_secret(backend_, binding(), "sk").has_value());
  backend_.fail_removes(true);
  auto removed = delete_secret(backend_, binding());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), "OS credential store delete failed");

  backend_.fail_reads(true);
  auto read = read_secret(backend_, binding());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "OS credential store read failed; no credential fallback");

  backend_.fail_open(true);
  auto status = stored_secret_digest(backend_, binding());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "OS credential store is unavailable");
}

// The store is made unavailable first, so reaching it would produce the unavailable message.
// Getting the check messages instead proves the checks ran before the store was touched.
TEST_F(CredentialStoreTest, ChecksComeBeforeTheStore) {
  Binding bad = binding();
  bad.entry = "twcred_short";
  const std::string entry_message =
      "Credential entry must be twcred_ followed by 32 lowercase hexadecimal characters";
  backend_.fail_open(true);
  // A save judges the secret first, then the binding; the others start with the binding.
  EXPECT_EQ(save_secret(backend_, bad, "").error(), kSecretForm);
  EXPECT_EQ(save_secret(backend_, bad, "sk").error(), entry_message);
  EXPECT_EQ(read_secret(backend_, bad).error(), entry_message);
  EXPECT_EQ(delete_secret(backend_, bad).error(), entry_message);

  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  backend_.fail_open(false);
  EXPECT_EQ(stored_secret_digest(backend_, binding()).error(),
            "OS credential-store user cache is unavailable");
  ::unsetenv("XDG_DATA_HOME");
  // No failed check or missing lock directory may leave a record behind.
  EXPECT_EQ(backend_.size(), 0u);
}

// The lock directory comes from the first base that is set: LOCALAPPDATA, then XDG_DATA_HOME, then
// HOME with .local/share appended, with the service identifier added at the end. A value that is
// set but relative ends the search as unavailable rather than falling through to the next base.
// The trailing slash in "/x/" is not doubled.
TEST(ManagementLockDirectory, ChoosesTheFirstSetBase) {
  using Env = std::map<std::string, std::string>;
  const std::string unavailable = "OS credential-store user cache is unavailable";
  struct Case {
    const char* name;
    Env env;
    std::string expected;  // the directory, or the message
  };
  const Case cases[] = {
      {"LOCALAPPDATA first",
       {{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
       "/l/dev.pellorin.router"},
      {"relative LOCALAPPDATA does not fall through",
       {{"LOCALAPPDATA", "l"}, {"XDG_DATA_HOME", "/x"}},
       unavailable},
      {"XDG_DATA_HOME next", {{"XDG_DATA_HOME", "/x/"}, {"HOME", "/h"}}, "/x/dev.pellorin.router"},
      {"relative XDG_DATA_HOME", {{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}}, unavailable},
      {"HOME last", {{"HOME", "/h"}}, "/h/.local/share/dev.pellorin.router"},
      {"nothing set", {}, unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup answers only from the case's table, so the real environment has no effect on
    // these cases.
    auto directory = management_lock_directory([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(directory.has_value() ? *directory : directory.error(), c.expected);
  }
}

// LOCALAPPDATA names a plain file, so the coordination directory beneath it cannot be created.
TEST_F(CredentialStoreTest, LockDirectoryThatCannotBeMade) {
  std::string file = dir_.write("plain-file", "x");
  auto lock = lock_management([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "LOCALAPPDATA") return file;
    return std::nullopt;
  });
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), "Cannot open OS credential-store coordination directory");
}

// While the test holds the lock, a save on another thread stays pending for at least 100 ms. A
// record planted in the meantime is seen once the save gets the lock, so the save checks for an
// existing record only after locking and refuses.
TEST_F(CredentialStoreTest, SaveWaitsForTheLockAndThenSeesTheOtherWrite) {
  auto held = lock_management();
  ASSERT_TRUE(held.has_value()) << held.error();
  auto pending =
      std::async(std::launch::async, [&] { return save_secret(backend_, binding(), "sk-second"); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Another process's save lands while the lock is ours.
  backend_.plant(kTarget, record_text(binding(), 1, "sk-first"));
  *held = platform::FileLock();
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "OS credential entry already exists; choose a new entry ID");
  EXPECT_EQ(backend_.blob(kTarget), record_text(binding(), 1, "sk-first"));
}

// A profile's api_key_store binding is read through the cache's reader. The stored key is used
// only when the profile's base_url matches the bound origin. Port 9 matches; port 10 is refused
// with no fallback.
TEST_F(CredentialStoreTest, ProfileConnectionTakesTheStoredKeyOnlyForItsOrigin) {
  const Binding loopback{kEntry, "compatible", "http://127.0.0.1:9"};
  ASSERT_TRUE(save_secret(backend_, loopback, "sk-stored").has_value());
  // The cache reads secrets from this fixture's backend, where the loopback record was just saved.
  config::ClientCache cache({}, [this](const Binding& b) { return read_secret(backend_, b); });
  auto registry_for = [](const std::string& base_url) {
    return platform::Json::parse(
        std::string(
            R"({"models": {}, "profiles": {"lab": {"provider": "compatible", "base_url": ")") +
        base_url + R"(", "api_key_store": [")" + kEntry +
        R"(", "compatible", "http://127.0.0.1:9"]}}})");
  };

  auto connection = config::build_profile_connection(
      cache, config::RegistryView(registry_for("http://127.0.0.1:9/v1")), "lab", std::nullopt);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  EXPECT_EQ(connection->credential.view(), "sk-stored");

  auto elsewhere = config::build_profile_connection(
      cache, config::RegistryView(registry_for("http://127.0.0.1:10/v1")), "lab", std::nullopt);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error(),
            "Credential binding does not match the selected provider endpoint; no credential "
            "fallback");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::credential_store
