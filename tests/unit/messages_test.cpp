/*
 * Tests the store that keeps rate-limit notices in messages.json: loading it from a directory,
 * listing records, posting notices, marking them read and saving. Each test makes a fresh
 * temporary directory, loads a store from it, then calls post_rate_limit_notice, mark_message_read
 * or save_messages, and checks both the in-memory records and the file. A load failure or a failed
 * notice save is kept as the store's error, and later writes return that error instead of touching
 * the file. Saves write messages.tmp next to messages.json, so a directory at either path makes a
 * save fail.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "messages/message_store.hpp"
#include "messages/rate_limit_notice.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::messages {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using testing::TempDir;

// Text that is not exactly one JSON object gives kInvalid. A path that cannot be read as a file,
// or bytes that are not valid UTF-8, give kCannotRead.
constexpr std::string_view kInvalid = "Message store is invalid; routing remains available";
constexpr std::string_view kCannotRead = "Message store cannot be read";
// SHA-256 of "nvidia:https://integrate.example/v1/models/m-1:acct-7".
constexpr std::string_view kNoticeId =
    "67dda7d0171d405541d1403c227425f2d13e6daab7a578ec20c693d68a7b40b5";

// Provider, target and account make up the notice id, so every notice built here maps to
// kNoticeId. Profile, ETA source and delay can change without changing the id.
RateLimitNotice model_notice(double delay = 30) {
  return RateLimitNotice{.provider = "nvidia",
                         .target = "https://integrate.example/v1/models/m-1",
                         .account = "acct-7",
                         .profile = "default",
                         .eta_source = "provider Retry-After \u00b7 model m-1",
                         .retry_delay_seconds = delay};
}

// Each id is the record's "id" member serialized as JSON, so it keeps its quotes: {"id":"a"} gives
// "\"a\"". A record that is not an object with an id is dumped whole, so the record 12 gives "12".
std::vector<std::string> listed_ids(MessageStore& store) {
  std::vector<std::string> ids;
  for (const Json& record : list_messages(store)) {
    ids.push_back(record.is_object() && record.contains("id") ? record["id"].dump()
                                                              : record.dump());
  }
  return ids;
}

// Loading creates nothing on disk: the directory is still empty afterwards, so only a later save
// makes the file.
TEST(LoadMessageStore, MissingFileIsAnEmptyStoreWithoutError) {
  TempDir dir;
  auto store = load_message_store(dir.str());
  EXPECT_EQ(store->path, dir.str() + "/messages.json");
  EXPECT_TRUE(list_messages(*store).empty());
  EXPECT_FALSE(message_store_error(*store));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A leading byte-order mark counts as invalid content, while an invalid byte inside a string
// counts as unreadable.
TEST(LoadMessageStore, BadFilesLeaveAnEmptyStoreWithTheirError) {
  struct Case {
    std::string contents;
    std::string_view error;
  };
  const Case cases[] = {
      {"[]", kInvalid},
      {"", kInvalid},
      {"  ", kInvalid},
      {"{\"a\":", kInvalid},
      {"{} {}", kInvalid},
      {"\xEF\xBB\xBF{}", kInvalid},
      {"{\"a\":\"\xFF\"}", kCannotRead},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("messages.json", c.contents);
    auto store = load_message_store(dir.str());
    EXPECT_TRUE(list_messages(*store).empty()) << c.contents;
    EXPECT_EQ(message_store_error(*store), std::string(c.error)) << c.contents;
  }

  TempDir unreadable;
  // A directory at the file's path cannot be read as a file.
  std::filesystem::create_directory(unreadable.str() + "/messages.json");
  EXPECT_EQ(message_store_error(*load_message_store(unreadable.str())), std::string(kCannotRead));

  // A file whose metadata cannot be read: the store starts empty but says why.
  TempDir looped;
  looped.self_link("messages.json");
  auto from_loop = load_message_store(looped.str());
  EXPECT_TRUE(list_messages(*from_loop).empty());
  EXPECT_EQ(message_store_error(*from_loop), std::string(kCannotRead));
}

// Four members with "x" repeated leave three records, and "x" holds n=2 from the later one.
// Records that are not objects (the array under "y", null under "z") are kept as they are.
TEST(LoadMessageStore, KeepsAnyRecordAndTheLaterOfARepeatedId) {
  TempDir dir;
  dir.write("messages.json", R"({"x":{"id":"x","n":1},"y":[1],"x":{"id":"x","n":2},"z":null})");
  auto store = load_message_store(dir.str());
  EXPECT_FALSE(message_store_error(*store));
  ASSERT_EQ(store->records.lock()->size(), 3u);
  EXPECT_EQ(store->records.lock()->at("x")["n"], 2);
  EXPECT_TRUE(store->records.lock()->at("y").is_array());
  EXPECT_TRUE(store->records.lock()->at("z").is_null());
}

// A record sorts by its updated_at_unix only when that is a number; otherwise it sorts as 0, so
// the string "9" under "b" does not count. Ties fall back to the record's key in the store, not
// its "id" member, which is why the bare 12 under "f" comes after "d".
TEST(ListMessages, NewestFirstThenAscendingId) {
  TempDir dir;
  dir.write("messages.json", R"({
    "a": {"id": "a", "updated_at_unix": 5.5},
    "aa": {"id": "aa", "updated_at_unix": -0.0},
    "ab": {"id": "ab", "updated_at_unix": -3},
    "b": {"id": "b", "updated_at_unix": "9"},
    "c": {"id": "c", "updated_at_unix": 7},
    "d": {"id": "d"},
    "e": {"id": "e", "updated_at_unix": 5.5},
    "f": 12,
    "i": {"id": "i", "updated_at_unix": 1e300}
  })");
  auto store = load_message_store(dir.str());
  // Keys: i 1e300, c 7, a and e 5.5, then 0 for b, d and f (no number), then aa -0.0 (below
  // +0), then ab -3.
  EXPECT_EQ(listed_ids(*store),
            (std::vector<std::string>{"\"i\"", "\"c\"", "\"a\"", "\"e\"", "\"b\"", "\"d\"", "12",
                                      "\"aa\"", "\"ab\""}));
}

// With 64 records, the ids must still come out in order among equal times, so the test depends on
// the id tie-break and not on insertion order.
TEST(ListMessages, EqualTimesKeepIdOrderInALargeStore) {
  TempDir dir;
  auto store = load_message_store(dir.str());
  std::vector<std::string> newer;
  std::vector<std::string> older;
  for (int i = 0; i < 64; ++i) {
    // Adding 100 gives every id a three-digit suffix (id-100 to id-163), so string order matches
    // numeric order.
    const std::string id = "id-" + std::to_string(100 + i);
    // Every third index (0, 3, …, 63, 22 records) is newer at 20; the other 42 are at 10.
    const double time = i % 3 == 0 ? 20.0 : 10.0;
    (*store->records.lock())[id] = Json{{"id", id}, {"updated_at_unix", time}};
    (time == 20.0 ? newer : older).push_back("\"" + id + "\"");
  }
  // The expected listing is all the newer ids, then all the older ones, each group ascending.
  newer.insert(newer.end(), older.begin(), older.end());
  EXPECT_EQ(listed_ids(*store), newer);
}

// The file is written with two-space indentation, keys in sorted order and no trailing newline.
// The target is not stored as a member and appears only through the id. Because the clock is
// advanced 500 ms, updated_at_unix ends in .5, and retry_at_unix is the default 30 s later:
// 1767225600.5 + 30 = 1767225630.5.
TEST(PostRateLimitNotice, CreatesTheFileWithTheRecord) {
  TempDir dir;
  platform::ManualClock clock;
  clock.advance(500ms);
  auto store = load_message_store(dir.str());
  ASSERT_TRUE(post_rate_limit_notice(*store, model_notice(), clock));
  const std::string id(kNoticeId);
  EXPECT_EQ(
      testing::read_text_file(store->path),
      "{\n"
      "  \"" +
          id +
          "\": {\n"
          "    \"account\": \"acct-7\",\n"
          "    \"eta_source\": \"provider Retry-After \u00b7 model m-1\",\n"
          "    \"id\": \"" +
          id +
          "\",\n"
          "    \"kind\": \"provider_rate_limited\",\n"
          "    \"message\": \"Provider rate limit received. Requests wait behind the indicated "
          "model or account gate.\",\n"
          "    \"profile\": \"default\",\n"
          "    \"provider\": \"nvidia\",\n"
          "    \"read\": false,\n"
          "    \"retry_at_unix\": 1767225630.5,\n"
          "    \"updated_at_unix\": 1767225600.5\n"
          "  }\n"
          "}");
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/messages.tmp"));
  ASSERT_EQ(list_messages(*store).size(), 1u);
}

// NaN, infinity and any negative delay, even -1e-300, are rejected before anything is recorded.
// Zero and negative zero are accepted.
TEST(PostRateLimitNotice, ChecksTheDelay) {
  struct Case {
    double delay;
    bool accepted;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), false},
      {std::numeric_limits<double>::infinity(), false},
      {-1, false},
      {-1e-300, false},
      {0.0, true},
      {-0.0, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    platform::ManualClock clock;
    auto store = load_message_store(dir.str());
    auto posted = post_rate_limit_notice(*store, model_notice(c.delay), clock);
    ASSERT_EQ(posted.has_value(), c.accepted) << c.delay;
    // A rejected delay changes no record, creates no file and does not set the store's error.
    if (!c.accepted) {
      EXPECT_EQ(posted.error(), "Invalid retry ETA");
      EXPECT_TRUE(store->records.lock()->empty());
      EXPECT_FALSE(message_store_error(*store));
      EXPECT_FALSE(std::filesystem::exists(store->path));
      continue;
    }
    const Json record = store->records.lock()->at(std::string(kNoticeId));
    // With a zero delay, the retry time equals the posting time.
    EXPECT_EQ(record["retry_at_unix"].get<double>(), record["updated_at_unix"].get<double>());
  }
}

TEST(PostRateLimitNotice, ReadFlagSurvivesARepostOnlyWhileTheGateIsClosed) {
  TempDir dir;
  platform::ManualClock clock;
  auto store = load_message_store(dir.str());
  const std::string id(kNoticeId);
  ASSERT_TRUE(post_rate_limit_notice(*store, model_notice(30), clock));
  ASSERT_TRUE(mark_message_read(*store, id));

  // Ten seconds later, the first notice's retry time (30 s after posting) is still ahead. So the
  // repost keeps read set to true while taking the new profile, delay and time.
  clock.advance(10s);
  RateLimitNotice again = model_notice(5);
  again.profile = "second";
  ASSERT_TRUE(post_rate_limit_notice(*store, again, clock));
  ASSERT_EQ(store->records.lock()->size(), 1u);
  const Json refreshed = store->records.lock()->at(id);
  EXPECT_EQ(refreshed["read"], true);
  EXPECT_EQ(refreshed["profile"], "second");
  // The clock started at 1767225600, so ten seconds later the record's time is 1767225610.
  EXPECT_EQ(refreshed["updated_at_unix"].get<double>(), 1767225610.0);

  // The refreshed notice announced 5 s; once that has passed, a new post is unread.
  clock.advance(6s);
  ASSERT_TRUE(post_rate_limit_notice(*store, model_notice(5), clock));
  EXPECT_EQ(store->records.lock()->at(id)["read"], false);
  // This post falls inside the new 5 s window, but the record is already unread, so it stays
  // unread.
  clock.advance(1s);
  ASSERT_TRUE(post_rate_limit_notice(*store, model_notice(5), clock));
  EXPECT_EQ(store->records.lock()->at(id)["read"], false);

  // Reloading from disk gives the same record as in memory, so every post was saved.
  auto reloaded = load_message_store(dir.str());
  ASSERT_EQ(reloaded->records.lock()->size(), 1u);
  EXPECT_TRUE(
      platform::json_equal(reloaded->records.lock()->at(id), store->records.lock()->at(id)));
}

// A different target gives a different id, so the two posts make two records.
TEST(PostRateLimitNotice, DistinctTargetsAreDistinctNotices) {
  TempDir dir;
  platform::ManualClock clock;
  auto store = load_message_store(dir.str());
  RateLimitNotice account_wide = model_notice();
  account_wide.target = "https://integrate.example/v1";
  ASSERT_TRUE(post_rate_limit_notice(*store, model_notice(), clock));
  ASSERT_TRUE(post_rate_limit_notice(*store, account_wide, clock));
  EXPECT_EQ(store->records.lock()->size(), 2u);
}

// The store was loaded from "[]" and so holds kInvalid. Both calls below still change the
// in-memory records (one record appears, then read becomes true), but each returns kInvalid and
// the file keeps its "[]" text.
TEST(MessageStoreError, BadFileIsNeverOverwritten) {
  TempDir dir;
  platform::ManualClock clock;
  dir.write("messages.json", "[]");
  auto store = load_message_store(dir.str());
  auto posted = post_rate_limit_notice(*store, model_notice(), clock);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), kInvalid);
  EXPECT_EQ(list_messages(*store).size(), 1u);
  EXPECT_EQ(testing::read_text_file(store->path), "[]");
  auto marked = mark_message_read(*store, kNoticeId);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), kInvalid);
  EXPECT_EQ(store->records.lock()->at(std::string(kNoticeId))["read"], true);
  EXPECT_EQ(message_store_error(*store), std::string(kInvalid));
}

// A directory at messages.tmp makes the temporary write fail. That failure becomes the store's
// error.
TEST(MessageStoreError, AFailedNoticeSaveStopsEverySaveUntilRestart) {
  TempDir dir;
  platform::ManualClock clock;
  auto store = load_message_store(dir.str());
  std::filesystem::create_directory(dir.str() + "/messages.tmp");
  auto posted = post_rate_limit_notice(*store, model_notice(), clock);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), "Message storage failed");
  EXPECT_EQ(message_store_error(*store), "Message storage failed");

  // The cause is gone, but the store keeps refusing to write.
  std::filesystem::remove(dir.str() + "/messages.tmp");
  // The same error is returned even though the temporary path is clear again, and messages.json is
  // still never created.
  auto marked = mark_message_read(*store, kNoticeId);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), "Message storage failed");
  EXPECT_FALSE(std::filesystem::exists(store->path));
}

// The stored file is compact. An unchanged byte-for-byte text after the failed calls shows that a
// refused mark does not rewrite it.
TEST(MarkMessageRead, ChangesOnlyExistingRecords) {
  TempDir dir;
  const std::string original = R"({"n":null,"num":4,"o":{"id":"o","read":false,"x":1}})";
  dir.write("messages.json", original);
  auto store = load_message_store(dir.str());

  auto missing = mark_message_read(*store, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Message does not exist");
  // A record that is neither an object nor null cannot take a read flag and is left as 4.
  auto number = mark_message_read(*store, "num");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "Message cannot be marked read");
  EXPECT_EQ(store->records.lock()->at("num"), 4);
  EXPECT_EQ(testing::read_text_file(store->path), original);

  // A null record becomes an object holding only "read": true. An object record gets "read": true
  // and keeps its other members.
  ASSERT_TRUE(mark_message_read(*store, "n"));
  ASSERT_TRUE(mark_message_read(*store, "o"));
  EXPECT_EQ(testing::read_text_file(store->path),
            "{\n"
            "  \"n\": {\n"
            "    \"read\": true\n"
            "  },\n"
            "  \"num\": 4,\n"
            "  \"o\": {\n"
            "    \"id\": \"o\",\n"
            "    \"read\": true,\n"
            "    \"x\": 1\n"
            "  }\n"
            "}");
}

// save_messages takes the store and a held lock on its records. With no records it writes "{}"
// with no line breaks.
TEST(SaveMessages, EmptyStoreIsWrittenAsEmptyObject) {
  TempDir dir;
  auto store = load_message_store(dir.str());
  ASSERT_TRUE(save_messages(*store, store->records.lock()));
  EXPECT_EQ(testing::read_text_file(store->path), "{}");
}

// A non-empty directory at messages.json makes the final rename fail. The failure is returned, but
// unlike a failed notice save it does not become the store's error.
TEST(SaveMessages, FailedRenameIsReportedAndLeavesTheErrorAlone) {
  TempDir dir;
  auto store = load_message_store(dir.str());
  dir.write("messages.json/occupied", "x");
  auto saved = save_messages(*store, store->records.lock());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Message publication failed");
  EXPECT_FALSE(message_store_error(*store));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::messages
