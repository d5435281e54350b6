// Loading the registry file and keeping the current snapshot in step with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/registry.hpp"
#include "config/validation.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string registry_with_rate(int requests_per_minute) {
  return R"({"requests_per_minute": )" + std::to_string(requests_per_minute) +
         R"(, "models": {"chat": {"connection_profile": "default"}}, "profiles": {"default": {}}})";
}

// Sets the file's modification time exactly, so tests control what the stamp sees.
void set_mtime(const std::string& path, std::int64_t seconds, long nanoseconds) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = seconds;
  times[1].tv_nsec = nanoseconds;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::uint64_t rate_of(const RegistrySnapshotPtr& snapshot) {
  return snapshot->document.at("requests_per_minute").get<std::uint64_t>();
}

// Each count from zero to two marks must load to a document equal to the unmarked text, so loading
// strips repeated leading marks rather than only one.
TEST(LoadRegistry, LeadingByteOrderMarksAreSkipped) {
  testing::TempDir dir;
  const std::string text = registry_with_rate(12);
  const Json expected = *platform::parse_json(text);
  for (int marks = 0; marks <= 2; ++marks) {
    SCOPED_TRACE(marks);
    std::string contents;
    for (int i = 0; i < marks; ++i) contents += kByteOrderMark;
    // Every pass rewrites the same file name, so each load reads only the current contents.
    auto path = dir.write("registry.json", contents + text);
    auto loaded = load_registry(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // json_equal compares the parsed structures, so key order and spacing in the file do not
    // matter.
    EXPECT_TRUE(platform::json_equal((*loaded)->document, expected));
  }
}

TEST(LoadRegistry, SnapshotCarriesTheStampOfTheFileItRead) {
  testing::TempDir dir;
  auto path = dir.write("registry.json", registry_with_rate(5));
  // A nonzero nanosecond part lets the check below show that the stamp keeps sub-second precision
  // rather than whole seconds.
  set_mtime(path, 1700000000, 123456789);
  auto loaded = load_registry(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The snapshot's stamp must match a fresh stat of the same path, so it describes the file that
  // was read.
  EXPECT_EQ((*loaded)->stamp, platform::file_stamp(path).value());
  EXPECT_EQ((*loaded)->stamp.mtime_nsec, 123456789);
}

TEST(LoadRegistry, UnusableFilesGiveOneMessage) {
  struct Case {
    const char* name;
    std::string contents;
    const char* message;
  };
  // {"requests_per_minute": 1} in UTF-16 little-endian with its byte-order mark.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string(R"({"requests_per_minute": 1})")) {
    utf16 += c;
    utf16 += '\0';
  }
  // Arrays and numbers parse as JSON and then fail the first rule with the integer message. Marks
  // after white space, trailing text and empty input fail as JSON. Bad encodings fail at reading.
  // A rate of 39 shows validation text passes through unchanged.
  const Case cases[] = {
      {"empty file", "", "Invalid model registry JSON"},
      {"only a byte-order mark", std::string(kByteOrderMark), "Invalid model registry JSON"},
      {"byte-order mark after white space", " " + std::string(kByteOrderMark) + "{}",
       "Invalid model registry JSON"},
      {"trailing content", registry_with_rate(5) + "x", "Invalid model registry JSON"},
      {"an array", "[1, 2]", "requests_per_minute must be an integer"},
      {"a number", "42", "requests_per_minute must be an integer"},
      {"UTF-16", utf16, "Cannot read model registry"},
      {"invalid UTF-8 inside a string",
       R"({"requests_per_minute": 5, "x": ")" + std::string("\xC3\x28") + R"("})",
       "Cannot read model registry"},
      {"validation message passes through", registry_with_rate(39),
       "requests_per_minute must be between 1 and 38"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_registry(dir.write("registry.json", c.contents));
    // ASSERT stops the whole test at the first case that loads unexpectedly, so later cases are
    // not run after that.
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), c.message);
  }
}

TEST(LoadRegistry, MissingFileAndDirectory) {
  testing::TempDir dir;
  // The stat step comes before reading, so a missing path reports the stat message and never the
  // read message.
  EXPECT_EQ(load_registry(dir.str() + "/absent.json").error(), "Cannot stat model registry");
  // A directory can be stat'ed but not read.
  EXPECT_EQ(load_registry(dir.str()).error(), "Cannot read model registry");
}

// Loads a registry with rate 11 under a pinned stamp and wraps it in a ConfigState, which each
// test reloads against.
class SnapshotReload : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.write("registry.json", registry_with_rate(11));
    // Pinning seconds and nanoseconds lets a test restore this exact stamp later, or change only
    // one part of it.
    set_mtime(path_, 1700000000, 100);
    auto loaded = load_registry(path_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The state starts from this snapshot, so later reloads compare the file's stamp against the
    // stamp recorded here.
    state_ = std::make_unique<ConfigState>(path_, *loaded);
  }

  // Records a failed reload without stopping the test and returns null instead, so the caller's
  // ASSERT_NE stops it.
  RegistrySnapshotPtr reload_ok() {
    auto document = reload_snapshot_if_changed(*state_, platform::CancelToken::never());
    EXPECT_TRUE(document.has_value()) << document.error();
    return document ? *document : nullptr;
  }

  testing::TempDir dir_;
  std::string path_;
  // Held by pointer because it can only be built in SetUp, after the first load succeeds.
  std::unique_ptr<ConfigState> state_;
};

TEST_F(SnapshotReload, UnchangedFileKeepsTheSameDocument) {
  auto first = reload_ok();
  auto second = reload_ok();
  ASSERT_NE(first, nullptr);
  // Pointer identity, not equal content: with an unchanged stamp no new snapshot is built, and
  // callers get the object the state already holds.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first.get(), state_->snapshot().get());
}

TEST_F(SnapshotReload, RewriteInTheSameSecondWithTheSameSizeIsSeen) {
  auto before = reload_ok();
  ASSERT_NE(before, nullptr);
  auto inode_before = platform::file_stamp(path_)->inode;

  // Going from 11 to 12 keeps two digits, so the byte size stays the same and only the nanosecond
  // part of the time differs (100 to 200).
  dir_.write("registry.json", registry_with_rate(12));  // in place: same inode, same size
  set_mtime(path_, 1700000000, 200);
  auto stamp = platform::file_stamp(path_).value();
  // These guard the premise: if the write replaced the inode or changed the size, the reload would
  // be seen for another reason.
  ASSERT_EQ(stamp.inode, inode_before);
  ASSERT_EQ(stamp.size, state_->snapshot()->stamp.size);

  auto after = reload_ok();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(rate_of(after), 12u);
  EXPECT_EQ(rate_of(before), 11u);  // a document already handed out does not change
  // After a successful reload the state records the stamp of the file it just read.
  EXPECT_EQ(state_->snapshot()->stamp, stamp);
}

TEST_F(SnapshotReload, FileIsNotReadAgainWhileItsStampIsUnchanged) {
  dir_.write("registry.json", registry_with_rate(12));
  // The contents now say 12, but the inode, the size (two digits again) and the time all match the
  // loaded stamp. So the reload returns 11, because an unchanged stamp means the file is not read.
  set_mtime(path_, 1700000000, 100);  // the stamp the snapshot was loaded under
  auto document = reload_ok();
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(rate_of(document), 11u);
}

TEST_F(SnapshotReload, FailedRewriteKeepsThePreviousSnapshotUntilMended) {
  struct Case {
    const char* name;
    std::string contents;
    const char* message;
  };
  const Case cases[] = {
      {"broken JSON", "{\"requests_per_minute\": 1,", "Invalid model registry JSON"},
      {"broken rule", registry_with_rate(0), "requests_per_minute must be between 1 and 38"},
  };
  // Every write below bumps the nanoseconds, so each bad file and each mended file has a stamp
  // different from all earlier ones.
  long nanoseconds = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken per case, so the second case starts from the snapshot that the first case mended.
    auto original = state_->snapshot();
    dir_.write("registry.json", c.contents);
    set_mtime(path_, 1700000001, ++nanoseconds);
    // A second call on the same bad file must report the same error again, not return the old
    // snapshot as if it were current.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto result = reload_snapshot_if_changed(*state_, platform::CancelToken::never());
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.message);
      EXPECT_EQ(state_->snapshot(), original);
    }
    dir_.write("registry.json", registry_with_rate(20));
    // The mended file gets yet another stamp, so the reload reads it, even though a failed stamp
    // was seen just before.
    set_mtime(path_, 1700000001, ++nanoseconds);
    auto mended = reload_ok();
    ASSERT_NE(mended, nullptr);
    EXPECT_EQ(rate_of(mended), 20u);
    EXPECT_NE(state_->snapshot(), original);
  }
}

TEST_F(SnapshotReload, DeletedFileKeepsTheSnapshotUntilAFileReturns) {
  auto original = state_->snapshot();
  std::filesystem::remove(path_);
  auto result = reload_snapshot_if_changed(*state_, platform::CancelToken::never());
  ASSERT_FALSE(result.has_value());
  // A removed file fails at stat. The state keeps the old snapshot, so requests keep the last good
  // registry.
  EXPECT_EQ(result.error(), "Cannot stat model registry");
  EXPECT_EQ(state_->snapshot(), original);

  dir_.write("registry.json", registry_with_rate(30));
  // The recreated file gets a stamp unlike the loaded one, so the next reload reads it.
  set_mtime(path_, 1700000002, 0);
  auto document = reload_ok();
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(rate_of(document), 30u);
}

// A fired token matters only when the file changed: an unchanged stamp needs no reload lock, a
// changed one gives up before loading and keeps the snapshot.
TEST_F(SnapshotReload, FiredTokenStopsOnlyAReload) {
  platform::CancelToken fired;
  fired.cancel();
  auto original = state_->snapshot();
  // With the stamp unchanged, even a fired token returns the cached snapshot.
  auto cached = reload_snapshot_if_changed(*state_, fired);
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_EQ(*cached, original);

  dir_.write("registry.json", registry_with_rate(13));
  set_mtime(path_, 1700000004, 0);
  auto cancelled = reload_snapshot_if_changed(*state_, fired);
  ASSERT_FALSE(cancelled.has_value());
  // Once the file has changed, a fired token gives the cancel error, and the held snapshot stays
  // as it was.
  EXPECT_EQ(cancelled.error(), platform::kCancelledError);
  EXPECT_EQ(state_->snapshot(), original);
  // A token that never fires then loads 13, so the cancelled attempt did not mark the change as
  // handled.
  EXPECT_EQ(rate_of(reload_ok()), 13u);
}

TEST_F(SnapshotReload, RequestsArrivingTogetherAfterAnEditShareOneLoad) {
  dir_.write("registry.json", registry_with_rate(25));
  set_mtime(path_, 1700000003, 0);

  constexpr int kRequests = 8;
  std::vector<const Json*> seen(kRequests, nullptr);
  // Each thread waits at the latch until all eight arrive, so the reloads start together after the
  // edit.
  std::latch start(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // i is captured by value so each thread writes only its own slot of seen. The vector is read
    // only after every join.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto document = reload_snapshot_if_changed(*state_, platform::CancelToken::never());
      // The address of the document identifies the snapshot object, so equal addresses mean every
      // thread got the same snapshot.
      if (document) seen[i] = &(*document)->document;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const Json* document : seen) {
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document, seen.front());
  }
  // That shared snapshot is also the one the state holds afterwards, not some other thread's load
  // result.
  EXPECT_EQ(seen.front(), &state_->snapshot()->document);
}

// Every message that loading may give; a result outside this set means some path leaked an
// unplanned error (an exception text, say).
bool is_known_load_message(const std::string& message) {
  // Built once on first use and then only read.
  static const std::set<std::string> kMessages = {
      "Cannot stat model registry",
      "Cannot read model registry",
      "Invalid model registry JSON",
      "requests_per_minute must be an integer",
      "requests_per_minute must be between 1 and 38",
      "Registry needs models and connection profiles",
      "model_discovery requires boolean enabled, interval_seconds >= 60, and selection "
      "all_documented or large_agents",
      "Unsupported connection provider",
      "Compatible endpoint requires base_url",
      "Invalid provider base URL",
      "Provider URL requires HTTPS or local HTTP, without credentials, query or fragment",
      "Credential-free endpoints must be local",
      "Unsupported endpoint authentication mode",
      "chat_dialect must be standard, cerebras or cohere",
      "Selected chat dialect requires chat_completions protocol",
      "Model provider_limits.reasoning_always_on must be a boolean",
      "Model provider_limits.claude_output_stop must be a boolean",
      "Model connection_profile must be a string",
      "Model references an unknown connection profile",
      "router.queue_capacity must be a positive integer",
      "retry.initial_seconds must be a positive finite duration",
      "retry.max_seconds must be a positive finite duration",
      "Model rotation requires boolean enabled and positive integer max_models/cooldown_seconds",
      "Model rotation candidates must be an array",
      "Invalid model rotation candidate",
      "Duplicate model rotation candidate",
      "routing.session_affinity must be a boolean",
      "Invalid api_key_store reference",
      "Credential entry must be twcred_ followed by 32 lowercase hexadecimal characters",
      "Credential provider must match the native connection provider",
      "Invalid credential provider origin",
      "Credential provider origin must be canonical scheme://host[:port], without a path",
      "Invalid credential provider endpoint",
      "Credential provider requires HTTPS or loopback HTTP without credentials/query/fragment",
      "A credential-store profile requires authenticated routing",
      "Credential binding does not match the selected provider endpoint; no credential fallback",
      "Account email must be a normalized NVIDIA email address",
      "Account email requires explicit account_id",
      "Each email must belong to one account, and each account to one email",
      "api_key_file must be a path",
      "Choose absolute api_key_file or api_key_env, never both",
      "Invalid account_id",
      "NVIDIA routing supports at most 10 accounts and 2 profiles per account",
      "manage_image_history must be boolean",
      "routing.admission_mode must be paced, responsive or adaptive",
      "routing.max_attempts must be between 1 and 10",
      "routing.profile_pools must be an object",
      "Routing pool primary must be a NVIDIA profile",
      "Routing pools must not be empty",
      "Routing pool members must be profile names",
      "Routing pool references unknown profile",
      "Pool members need unique NVIDIA profiles with explicit account_id",
  };
  if (kMessages.contains(message)) return true;
  // Two messages carry a variable part, so they are matched by prefix or by prefix and suffix
  // instead of exact text.
  return message.starts_with("Unknown provider protocol: ") ||
         (message.starts_with("Profile requests_per_minute must be between 1 and ") &&
          message.ends_with("; compatible connections may use 0 for no local pacing"));
}

// A registry that touches most rules, so mutations land on many of them.
constexpr std::string_view kRichRegistry = R"({
  "requests_per_minute": 30,
  "manage_image_history": true,
  "model_discovery": {"enabled": true, "interval_seconds": 3600, "selection": "all_documented"},
  "router": {"queue_capacity": 64, "require_api_key": false},
  "retry": {"initial_seconds": 1.5, "max_seconds": 900},
  "routing": {
    "session_affinity": true,
    "admission_mode": "adaptive",
    "max_attempts": 4,
    "model_rotation": {"enabled": true, "max_models": 3, "cooldown_seconds": 90,
                       "candidates": ["chat", "coder"]},
    "profile_pools": {"default": ["first", "second"]}
  },
  "models": {
    "chat": {"connection_profile": "default",
             "provider_limits": {"reasoning_always_on": false, "claude_output_stop": true}},
    "coder": {"connection_profile": "local", "harness": {"alias": "code"}}
  },
  "profiles": {
    "default": {"account_id": "main", "account_email": "dev@example.com"},
    "first": {"account_id": "one", "requests_per_minute": 10},
    "second": {"account_id": "two", "api_key_file": "/run/keys/two"},
    "local": {"provider": "compatible", "base_url": "http://localhost:8080/v1",
              "auth_mode": "none", "chat_dialect": "standard", "requests_per_minute": 0},
    "router": {"provider": "openrouter", "api_key_store": {
      "entry": "twcred_0123456789abcdef0123456789abcdef", "provider_id": "openrouter",
      "provider_origin": "https://openrouter.ai"}}
  }
})";

// Pieces that tend to provoke the rules and the parser alike.
const std::vector<std::string>& interesting_pieces() {
  // Boundary numbers, such as one past the largest 64-bit unsigned value, sit next to values some
  // rules single out and fragments that unbalance or break JSON syntax and strings.
  static const std::vector<std::string> kPieces = {"0",
                                                   "-1",
                                                   "1e999",
                                                   "38.0",
                                                   "null",
                                                   "\"\"",
                                                   "{}",
                                                   "[]",
                                                   "\"x y\"",
                                                   "true",
                                                   "\"none\"",
                                                   "\"compatible\"",
                                                   "\"http://127.0.0.2\"",
                                                   "\xEF\xBB\xBF",
                                                   "\xFF",
                                                   "\"\\u0000\"",
                                                   "[[[[[[[[",
                                                   "}}",
                                                   ",",
                                                   ":",
                                                   "\"",
                                                   "\\",
                                                   "18446744073709551616",
                                                   "-0"};
  return kPieces;
}

std::string mutate(std::string text, std::mt19937& random) {
  // Returns a uniform value in [0, bound). The zero guard matters because bound - 1 would wrap
  // around for an unsigned zero.
  auto pick = [&](std::size_t bound) {
    return bound == 0 ? std::size_t{0}
                      : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  // Gives one, two or three edits per mutation.
  int edits = 1 + static_cast<int>(pick(3));
  for (int i = 0; i < edits; ++i) {
    // at may equal the size, so inserts can append. Edits that touch an existing byte check the
    // bound themselves.
    std::size_t at = pick(text.size() + 1);
    // Values 0 to 4 pick the named edits, and 5 falls through to truncation.
    switch (pick(6)) {
      case 0:  // flip one byte
        // Toggles one of the eight bits of the chosen byte.
        if (at < text.size()) text[at] = static_cast<char>(text[at] ^ (1u << pick(8)));
        break;
      case 1:  // insert a random byte
        text.insert(at, 1, static_cast<char>(pick(256)));
        break;
      case 2:  // delete a short range
        // erase clamps the count at the end of the text, so at == size removes nothing.
        text.erase(at, pick(16));
        break;
      case 3: {  // duplicate a range elsewhere
        std::size_t length = pick(32);
        // substr also clamps, so the copied piece may be shorter than length, or empty at the end.
        std::string piece = text.substr(at, length);
        text.insert(pick(text.size() + 1), piece);
        break;
      }
      case 4: {  // drop in an interesting piece
        const auto& pieces = interesting_pieces();
        text.insert(at, pieces[pick(pieces.size())]);
        break;
      }
      default:  // truncate
        // at is at most the size, so this never grows the text; at == size leaves it unchanged.
        text.resize(at);
        break;
    }
  }
  return text;
}

TEST(LoadRegistry, MutatedRegistriesGiveASnapshotOrOneKnownMessage) {
  testing::TempDir dir;
  // The unmutated registry must load first; otherwise every mutation would fail for the same
  // reason.
  auto valid = load_registry(dir.write("registry.json", std::string(kRichRegistry)));
  ASSERT_TRUE(valid.has_value()) << valid.error();

  // A fixed seed makes the 400 mutations the same on every run, so a failing input can be
  // reproduced.
  std::mt19937 random(20240611);
  std::set<std::string> messages_seen;
  int loaded = 0;
  for (int i = 0; i < 400; ++i) {
    std::string contents = mutate(std::string(kRichRegistry), random);
    auto result = load_registry(dir.write("registry.json", contents));
    if (result) {
      ++loaded;
      ASSERT_NE(*result, nullptr);
      EXPECT_TRUE((*result)->document.is_object());
      // Whatever load_registry accepts must also pass validate_registry on its own.
      EXPECT_TRUE(validate_registry((*result)->document).has_value()) << contents;
    } else {
      // The mutated contents are printed with the message so a failure shows exactly which input
      // leaked it.
      EXPECT_TRUE(is_known_load_message(result.error())) << result.error() << "\n" << contents;
      messages_seen.insert(result.error());
    }
  }
  // Mutations that all fail in the parser would exercise none of the rules.
  EXPECT_GT(loaded, 0);
  // More than three distinct messages shows the failures were spread beyond the parser.
  EXPECT_GT(messages_seen.size(), 3u);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
