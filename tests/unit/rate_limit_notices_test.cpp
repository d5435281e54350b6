// Provider rate limits: the scope decision on a 429 body, and the notices written to the message
// store on the notice thread.
#include "scheduler/rate_limit_notices.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "messages/message_store.hpp"
#include "messages/notice_writer.hpp"
#include "platform/crypto.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using messages::kNoticeThreadName;
using messages::NoticeWriter;
using platform::Json;
using testing::eventually;
using testing::TempDir;

TEST(RateLimitIsAccountWide, ScopeTable) {
  // Pastes raw JSON fragments, so a case can give a non-string message or an upper-case code.
  auto body = [](std::string_view code, std::string_view param, std::string_view message) {
    return R"({"error":{"code":)" + std::string(code) + R"(,"param":)" + std::string(param) +
           R"(,"message":)" + std::string(message) + "}}";
  };
  // Already quoted, so they drop straight into the JSON built by body.
  const std::string code = R"("request_quota_exceeded")";
  const std::string param = R"("quota")";
  // Across the table below, only one shape counts as model-scoped (false). The body must be one
  // JSON object whose error has code request_quota_exceeded and param quota, with ASCII case
  // ignored in both. It must also carry a text message that holds none of the account-wide
  // phrases. Every other shape is account-wide: a missing param, other codes, no error object,
  // empty or non-JSON text, trailing text, a message the parser refuses, and deep nesting.
  struct Case {
    std::string body;
    bool account_wide;
  } cases[] = {
      {body(code, param, R"("Quota for model m reached")"), false},
      {body(code, param, R"("Per-Account quota")"), true},
      {body(code, param, R"("quota is ORGANIZATION-WIDE")"), true},
      {body(code, param, R"("Global Rate Limit hit")"), true},
      {body(code, param, R"("an Account-Wide cap")"), true},
      {body(code, param, R"("limit per Account")"), true},
      // Only A to Z are lowered: a fullwidth letter does not become a phrase.
      {body(code, param,
            "\"\xEF\xBC\xB0"
            "er account\""),
       false},
      {body(R"("REQUEST_QUOTA_EXCEEDED")", R"("QUOTA")", R"("Quota for model m")"), false},
      {R"({"error":{"code":"request_quota_exceeded","param":"quota"}})", false},
      // A message that is not text counts as absent.
      {body(code, param, "42"), false},
      {R"({"error":{"code":"request_quota_exceeded","message":"for model m"}})", true},
      {R"({"error":{"code":"request_quota_exceeded"}})", true},
      {body(code, R"("quota ")", R"("for model m")"), true},
      {body("429", param, R"("for model m")"), true},
      {body(R"("rate_limited")", param, R"("for model m")"), true},
      {R"({"code":"request_quota_exceeded","param":"quota"})", true},
      {R"({"error":"x"})", true},
      {"[]", true},
      {"", true},
      {"not json", true},
      {body(code, param, R"("for model m")") + " trailing", true},
      {"{\"error\":{\"code\":\"request_quota_exceeded\",\"param\":\"quota\",\"message\":\"\xFF\"}}",
       true},
      {std::string(100000, '[') + std::string(100000, ']'), true},
  };
  for (const auto& c : cases) {
    // The first 120 characters are enough to identify a failing case, and they keep the
    // 200,000-character case readable.
    EXPECT_EQ(rate_limit_is_account_wide(c.body), c.account_wide) << c.body.substr(0, 120);
  }
}

// Fixed fields so that notice ids and record texts are the same on every run.
config::ProfileConnection compatible_connection() {
  config::ProfileConnection connection;
  connection.provider_kind = config::ProviderKind::kCompatible;
  connection.base_url = "http://127.0.0.1:9/v1";
  connection.account_id = "acct";
  connection.profile_name = "lab";
  return connection;
}

// SHA-256 of "compatible:http://127.0.0.1:9/v1/models/m:acct" and of
// "compatible:http://127.0.0.1:9/v1:acct".
constexpr std::string_view kModelNoticeId =
    "d03edadb685b618aa46a29baccb3a7a408f43b5f4f364d761840ee233b23a1c1";
constexpr std::string_view kAccountNoticeId =
    "64a4957b169b963c16d5fe02ca098a9200e0d93c45321fbe303b4a0ee8bad284";

class Notices : public ::testing::Test {
 protected:
  // The stored record under `id`, once the notice thread has written it.
  Json wait_for_record(std::string_view id) {
    // Stays null until a listed record carries the id; if the wait times out, the failed
    // expectation is reported and null is returned.
    Json found;
    EXPECT_TRUE(eventually([&] {
      // Rescans the whole store on each poll, because the notice thread writes at some later
      // moment.
      for (const Json& record : messages::list_messages(*store_)) {
        if (record.value("id", "") == id) found = record;
      }
      return !found.is_null();
    })) << id;
    return found;
  }

  std::string messages_file() const { return store_->path; }

  TempDir dir_;
  platform::ManualClock clock_;
  // Members are initialized in declaration order, so the store loads from an existing dir_ and the
  // writer gets both the store and the clock.
  messages::MessageStorePtr store_ = messages::load_message_store(dir_.str());
  // The writer starts its notice thread on construction; the stop test finds that thread before
  // anything is posted.
  NoticeWriter writer_{store_, clock_};
};

TEST_F(Notices, ModelScopedNoticeIsStoredPrettyPrinted) {
  // The manual clock does not move, so this is the time the writer stamps and the base for
  // retry_at.
  const double now = clock_.unix_seconds_f64();
  // Delay 7 s, the provider-reported flag (true gives "provider Retry-After", false gives "local
  // backoff estimate") and a model scope of "m".
  post_rate_limit_message(writer_, compatible_connection(), 7, true, "m");
  const Json record = wait_for_record(kModelNoticeId);
  // The middle dot here is the same character the file shows as its UTF-8 bytes.
  EXPECT_EQ(record["eta_source"], "provider Retry-After \u00b7 model m");
  EXPECT_EQ(record["provider"], "compatible");
  EXPECT_EQ(record["account"], "acct");
  EXPECT_EQ(record["profile"], "lab");
  // retry_at is the posting time plus the delay: now plus 7.
  EXPECT_EQ(record["retry_at_unix"].get<double>(), now + 7);
  EXPECT_EQ(record["updated_at_unix"].get<double>(), now);

  const std::string id(kModelNoticeId);
  // The file is one object keyed by notice id, pretty-printed with two-space indents and sorted
  // keys. Times are written with a trailing .0, so the start time plus 7 ends in 607.0.
  EXPECT_EQ(testing::read_text_file(messages_file()),
            "{\n"
            "  \"" +
                id +
                "\": {\n"
                "    \"account\": \"acct\",\n"
                "    \"eta_source\": \"provider Retry-After \xC2\xB7 model m\",\n"
                "    \"id\": \"" +
                id +
                "\",\n"
                "    \"kind\": \"provider_rate_limited\",\n"
                "    \"message\": \"Provider rate limit received. Requests wait behind the "
                "indicated model or account gate.\",\n"
                "    \"profile\": \"lab\",\n"
                "    \"provider\": \"compatible\",\n"
                "    \"read\": false,\n"
                "    \"retry_at_unix\": 1767225607.0,\n"
                "    \"updated_at_unix\": 1767225600.0\n"
                "  }\n"
                "}");
}

TEST_F(Notices, AccountWideEstimateTargetsTheBaseUrl) {
  // With no model the target is the whole account, so the id is built from the base URL alone.
  post_rate_limit_message(writer_, compatible_connection(), 2.5, false, std::nullopt);
  const Json record = wait_for_record(kAccountNoticeId);
  EXPECT_EQ(record["eta_source"], "local backoff estimate \u00b7 account-wide");
  EXPECT_EQ(record["retry_at_unix"].get<double>(), clock_.unix_seconds_f64() + 2.5);

  // The provider word follows the connection's kind.
  auto nvidia = compatible_connection();
  nvidia.provider_kind = config::ProviderKind::kNvidia;
  // With an empty base URL the hashed id reduces to the provider word, the model path and the
  // account.
  nvidia.base_url.clear();
  post_rate_limit_message(writer_, nvidia, 1, true, "m");
  const Json nvidia_record = wait_for_record(platform::sha256_hex("nvidia:/models/m:acct"));
  EXPECT_EQ(nvidia_record["provider"], "nvidia");
  EXPECT_EQ(nvidia_record["eta_source"], "provider Retry-After \u00b7 model m");
}

TEST_F(Notices, RefusedDelaysStoreNothingAndDoNotDisplaceAPendingNotice) {
  // NaN, negative and infinite delays are all refused.
  for (double delay : {std::nan(""), -1.0, std::numeric_limits<double>::infinity()}) {
    post_rate_limit_message(writer_, compatible_connection(), delay, true, "m");
  }
  // Stopping first stores anything queued, so an empty list afterwards shows none of the three was
  // accepted.
  writer_.stop();
  EXPECT_TRUE(messages::list_messages(*store_).empty());
  EXPECT_FALSE(std::filesystem::exists(messages_file()));

  // A valid notice followed by a refused one for the same target keeps the valid one.
  NoticeWriter writer(store_, clock_);
  {
    // Holding the store's lock keeps the valid notice from being stored before the refused one is
    // posted.
    auto held = store_->records.lock();
    post_rate_limit_message(writer, compatible_connection(), 4, true, "m");
    post_rate_limit_message(writer, compatible_connection(), std::nan(""), true, "m");
  }
  // Stops only after the lock is released, so the thread can store what it holds.
  writer.stop();
  ASSERT_EQ(messages::list_messages(*store_).size(), 1u);
  EXPECT_EQ(messages::list_messages(*store_)[0]["retry_at_unix"].get<double>(),
            clock_.unix_seconds_f64() + 4);
}

TEST_F(Notices, PostingNeverWaitsForTheStoreAndTheLastNoticeWins) {
  // Posts on another thread, so that a composer stuck on the store's lock fails the test
  // instead of hanging it.
  auto post_without_waiting = [&](std::vector<double> delays) {
    // The delays are captured by value because the thread outlives this call's arguments.
    auto posted = std::async(std::launch::async, [&, delays] {
      for (double delay : delays) {
        post_rate_limit_message(writer_, compatible_connection(), delay, true, "m");
      }
    });
    // A zero wait only checks readiness, so a blocked poster makes eventually time out instead of
    // hanging.
    EXPECT_TRUE(eventually([&] {
      return posted.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << "the composer waited for the store's lock";
    return posted;
  };
  std::vector<std::future<void>> posts;
  {
    // While this lock is held, nothing can reach the store.
    auto held = store_->records.lock();
    posts.push_back(post_without_waiting({5}));
    // The thread takes it and waits for the store.
    EXPECT_TRUE(eventually([&] { return writer_.pending() == 0; }));
    posts.push_back(post_without_waiting({9, 11}));
    // The 9 s and 11 s notices share a target and merge into one queued entry.
    EXPECT_EQ(writer_.pending(), 1u) << "two notices for one target wait as one";
    EXPECT_TRUE(held->empty());
  }
  // get rethrows anything thrown by a posting thread.
  for (auto& posted : posts) posted.get();
  EXPECT_TRUE(eventually([&] {
    auto listed = messages::list_messages(*store_);
    // Only the last delay for the target, 11 s, ends up stored.
    return listed.size() == 1 &&
           listed[0]["retry_at_unix"].get<double>() == clock_.unix_seconds_f64() + 11;
  }));
}

TEST_F(Notices, StopStoresWhatWasQueuedThenEndsTheThread) {
  auto thread_named = [] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == kNoticeThreadName) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(thread_named));

  std::future<void> stopped;
  {
    auto held = store_->records.lock();
    // The thread takes the first notice and waits for the store; the other two stay queued.
    post_rate_limit_message(writer_, compatible_connection(), 3, false, "a");
    // A pending count of zero shows the first notice, for model a, has been taken and is waiting
    // on the lock.
    EXPECT_TRUE(eventually([&] { return writer_.pending() == 0; }));
    for (std::string model : {"b", "c"}) {
      post_rate_limit_message(writer_, compatible_connection(), 3, false, model);
    }
    // Models b and c are separate targets, so they stay as two queued entries.
    EXPECT_EQ(writer_.pending(), 2u);
    // Stop runs on another thread because it has to wait for the lock held in this scope.
    stopped = std::async(std::launch::async, [&] { writer_.stop(); });
  }
  stopped.get();
  const auto listed = messages::list_messages(*store_);
  // All three notices are stored: the one in flight and the two queued when stop was called.
  ASSERT_EQ(listed.size(), 3u);
  for (const Json& record : listed) {
    EXPECT_TRUE(record["eta_source"].get<std::string>().starts_with("local backoff estimate"));
  }
  // The notice thread has ended after stop.
  EXPECT_FALSE(thread_named());

  // After the stop nothing is accepted.
  post_rate_limit_message(writer_, compatible_connection(), 3, false, "d");
  EXPECT_EQ(messages::list_messages(*store_).size(), 3u);
}

TEST_F(Notices, AnyBytesInTheTextsAreCarriedThrough) {
  auto connection = compatible_connection();
  // The length argument keeps the embedded NUL, so the id holds three bytes, including a byte that
  // is not valid UTF-8.
  connection.account_id = std::string("\xFF\x00z", 3);
  const std::string model(1 << 20, 'x');
  post_rate_limit_message(writer_, connection, 1, true, model);
  writer_.stop();
  const auto listed = messages::list_messages(*store_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["account"], connection.account_id);
  // The full 1 MiB model name is kept: the length is the fixed prefix plus the name. The prefix's
  // middle dot counts as its UTF-8 bytes.
  EXPECT_EQ(listed[0]["eta_source"].get<std::string>().size(),
            std::string("provider Retry-After \u00b7 model ").size() + model.size());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
