// The router's reply headers, the shaping header writers, the image-limit scope key and the
// observation stamp.
#include "main/relay/reply_headers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "config/shaping_headers.hpp"
#include "main/observe/image_limit_learning.hpp"
#include "main/state/last_provider_error.hpp"
#include "platform/crypto.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Headers;
using platform::Json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies the headers in iteration order, so a single comparison checks names, values, letter case
// and order.
Fields fields_of(const Headers& headers) { return {headers.begin(), headers.end()}; }

// Names are stored lower-cased whatever case add or insert receives. insert matches a name
// case-insensitively and replaces all of its values with one value at the first one's position, so
// "a" holding 1 and 2 becomes a single "a: 4" at the front. A new name is appended at the end.
TEST(HeadersInsert, LowerCasesAndKeepsFirstPosition) {
  Headers headers;
  headers.add("A", "1");
  headers.add("Set-Cookie", "x");
  headers.add("a", "2");
  headers.add("b", "3");
  headers.insert("SET-COOKIE", "y");
  headers.insert("A", "4");
  headers.insert("New", "5");
  EXPECT_EQ(fields_of(headers),
            (Fields{{"a", "4"}, {"set-cookie", "y"}, {"b", "3"}, {"new", "5"}}));
}

// An upstream reply as the attempt holds it after the dispatcher and shaping wrote their values,
// in an order unlike the reply's, with headers that must not pass and a second value of several.
Headers full_attempt_headers() {
  // The duplicate content-type and cache-control values check that only the first of each is kept.
  // Set-Cookie, Server, transfer-encoding, x-router-unlisted and x-router-model-rotation must not
  // reach the reply.
  Headers attempt;
  attempt.add("Set-Cookie", "session=1");
  attempt.add("x-router-image-limit-observation", "saved");
  attempt.add("Server", "upstream/1.0");
  attempt.add("Retry-After", "7");
  attempt.add("x-router-correlation-id", "corr-1");
  attempt.add("x-router-attempt-id", "att-1");
  attempt.add("Content-Type", "text/event-stream");
  attempt.add("content-type", "application/json");
  attempt.add("x-router-unlisted", "nope");
  attempt.add("x-router-image-limit-observed", "3");
  attempt.add("x-router-image-limit-source", "observed_provider_rejection");
  attempt.add("NVCF-REQID", "req-9");
  attempt.add("x-router-account-profile", "work");
  attempt.add("x-router-account-id", "acct-7");
  attempt.add("Cache-Control", "no-cache");
  attempt.add("Cache-Control", "no-store");
  attempt.add("x-router-model-rotation", "upstream-value");
  attempt.add("transfer-encoding", "chunked");
  // Writes requested "high", effective "medium" and the policy, which the reply shows as
  // "supported-ceiling".
  config::insert_reasoning_headers({"high", "medium", config::ReasoningPolicy::kSupportedCeiling},
                                   attempt);
  // Writes original 12, retained 8, omitted 4 and limit 8, as the ShapingHeaders test shows.
  config::insert_image_history_headers({12, 8, 4, 5, 8}, attempt);
  return attempt;
}

TEST(SetRouterResponseHeaders, FullInputGivesTheFixedSetAndOrder) {
  // A header set by the body builder must survive, and its content type must be overwritten in
  // place by the upstream's first one.
  platform::HttpReply reply = platform::HttpReply::json(200, "{}");
  reply.headers.insert("x-body-builder", "kept");
  // After the attempt headers come the request id, the queue milliseconds and the upstream-header
  // milliseconds, which become the stage headers in that order, then the model id; non-ASCII bytes
  // such as "ä" are allowed in it.
  auto stamped = set_router_response_headers(std::move(reply), full_attempt_headers(), 41, 0, 1250,
                                             "vendor/model-ä");
  ASSERT_TRUE(stamped.has_value());
  // The function fixes the order, not the attempt: the reply's own headers, then passed upstream
  // headers, account, correlation and attempt ids, reasoning, image history, image-limit headers,
  // and the four stage headers last.
  EXPECT_EQ(fields_of(stamped->headers),
            (Fields{
                // The body builder's content type is replaced where it stood.
                {"content-type", "text/event-stream"},
                {"x-body-builder", "kept"},
                {"cache-control", "no-cache"},
                {"retry-after", "7"},
                {"nvcf-reqid", "req-9"},
                {"x-router-account-profile", "work"},
                {"x-router-account-id", "acct-7"},
                {"x-router-correlation-id", "corr-1"},
                {"x-router-attempt-id", "att-1"},
                {"x-router-reasoning-requested", "high"},
                {"x-router-reasoning-effective", "medium"},
                {"x-router-reasoning-policy", "supported-ceiling"},
                {"x-router-image-history-original", "12"},
                {"x-router-image-history-retained", "8"},
                {"x-router-image-history-omitted", "4"},
                {"x-router-image-history-limit", "8"},
                {"x-router-image-limit-source", "observed_provider_rejection"},
                {"x-router-image-limit-observed", "3"},
                {"x-router-image-limit-observation", "saved"},
                {"x-router-request-id", "41"},
                {"x-router-queue-ms", "0"},
                {"x-router-upstream-header-ms", "1250"},
                {"x-router-model", "vendor/model-ä"},
            }));
  // Stamping changes only headers, and the body passes through unchanged.
  EXPECT_EQ(stamped->text(), "{}");
}

TEST(SetRouterResponseHeaders, MinimalAttemptGetsOnlyTheStageHeaders) {
  // The attempt holds nothing on the allowed list, so only the four stage headers appear and
  // "server" is dropped like any unlisted header.
  platform::HttpReply reply = platform::HttpReply::empty(200);
  Headers attempt;
  attempt.add("server", "x");
  auto stamped =
      set_router_response_headers(std::move(reply), attempt, 0, 18446744073709551615u, 7, "m\tx");
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(fields_of(stamped->headers), (Fields{{"x-router-request-id", "0"},
                                                 {"x-router-queue-ms", "18446744073709551615"},
                                                 {"x-router-upstream-header-ms", "7"},
                                                 {"x-router-model", "m\tx"}}));
}

TEST(SetRouterResponseHeaders, RefusesModelIdsThatAreNotHeaderValues) {
  // Newline, DEL, carriage return and an embedded NUL each make the model id invalid as a header
  // value. The length-3 constructor keeps the NUL, where a plain literal would end at it.
  for (const std::string& model :
       {std::string("m\n"), std::string("m\x7f"), std::string("\r"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(::testing::PrintToString(model));
    auto stamped = set_router_response_headers(platform::HttpReply::json(200, "{}"),
                                               full_attempt_headers(), 1, 1, 1, model);
    ASSERT_FALSE(stamped.has_value());
    // The refusal is a 400 JSON error with code invalid_request and a fixed message.
    EXPECT_EQ(stamped.error().status, 400u);
    EXPECT_EQ(stamped.error().body["error"]["code"], "invalid_request");
    EXPECT_EQ(stamped.error().body["error"]["message"], "Invalid model identifier");
  }
}

TEST(ShapingHeaders, ImageHistoryLeavesLatestTurnOut) {
  Headers headers;
  // The stale limit value comes first, so the writer replaces it in place and appends the other
  // three after it.
  headers.add("x-router-image-history-limit", "99");
  config::insert_image_history_headers({12, 8, 4, 5, 8}, headers);
  EXPECT_EQ(fields_of(headers), (Fields{{"x-router-image-history-limit", "8"},
                                        {"x-router-image-history-original", "12"},
                                        {"x-router-image-history-retained", "8"},
                                        {"x-router-image-history-omitted", "4"}}));
}

// Shared fixture with a router upstream URL and a profile whose name holds quotes, so the key has
// to be built from escaped JSON text.
class ScopeKey : public ::testing::Test {
 protected:
  ScopeKey() {
    state_.upstream_url = "https://router-upstream.example/v1";
    connection_.base_url = "http://127.0.0.1:9/v1";
    connection_.profile_name = "local \"q\"";
    connection_.account_id = "acct-1";
    connection_.protocol = provider_protocols::ProviderProtocol::kResponses;
  }
  RouterState state_;
  config::ProfileConnection connection_;
};

TEST_F(ScopeKey, HashesTheEscapedArrayText) {
  // This provider kind takes its URL from the profile's base_url. The C++ literal "m\\x" is m, one
  // backslash, x, and JSON escaping doubles the backslash in the hashed array.
  connection_.provider_kind = config::ProviderKind::kCompatible;
  // sha256 of ["compatible","http://127.0.0.1:9/v1","responses","local \"q\"","acct-1","m\\x"]
  EXPECT_EQ(image_limit_scope_key(state_.upstream_url, connection_, "m\\x"),
            "7d60cca26e4a2bba6af6ea7485a340b7980c317e7a1d40375d952decad822d30");
}

TEST_F(ScopeKey, NvidiaFollowsTheRouterUpstreamNotTheProfile) {
  // For this provider kind the URL element is the router's upstream URL. Changing the profile's
  // base_url leaves the key as it was, while changing the upstream URL changes it.
  connection_.provider_kind = config::ProviderKind::kNvidia;
  connection_.protocol = provider_protocols::ProviderProtocol::kChatCompletions;
  // The array holds provider kind, URL, protocol name, profile name, account id and model in that
  // order, and is hashed to lower-case sha256 hex.
  const std::string key = image_limit_scope_key(state_.upstream_url, connection_, "m");
  EXPECT_EQ(key, platform::sha256_hex(
                     R"(["nvidia","https://router-upstream.example/v1","chat_completions",)"
                     R"("local \"q\"","acct-1","m"])"));
  connection_.base_url = "https://elsewhere.example/v1";
  EXPECT_EQ(image_limit_scope_key(state_.upstream_url, connection_, "m"), key);
  state_.upstream_url = "https://other-upstream.example/v1";
  EXPECT_NE(image_limit_scope_key(state_.upstream_url, connection_, "m"), key);
}

TEST_F(ScopeKey, EveryPartSeparatesKeys) {
  // This provider kind follows the profile's base_url and ignores the upstream URL. Model, account
  // id, protocol and base_url each change the key on their own, and each is restored before the
  // next one is tested.
  connection_.provider_kind = config::ProviderKind::kOpenRouter;
  const std::string key = image_limit_scope_key(state_.upstream_url, connection_, "m");
  // 64 characters is the hex length of a 256-bit digest.
  EXPECT_EQ(key.size(), 64u);
  state_.upstream_url = "https://ignored.example";
  EXPECT_EQ(image_limit_scope_key(state_.upstream_url, connection_, "m"), key);
  EXPECT_NE(image_limit_scope_key(state_.upstream_url, connection_, "n"), key);
  connection_.account_id = "acct-2";
  EXPECT_NE(image_limit_scope_key(state_.upstream_url, connection_, "m"), key);
  connection_.account_id = "acct-1";
  connection_.protocol = provider_protocols::ProviderProtocol::kGemini;
  EXPECT_NE(image_limit_scope_key(state_.upstream_url, connection_, "m"), key);
  connection_.protocol = provider_protocols::ProviderProtocol::kResponses;
  connection_.base_url = "http://127.0.0.1:10/v1";
  EXPECT_NE(image_limit_scope_key(state_.upstream_url, connection_, "m"), key);
}

TEST(StampRecordedAt, StampsRecordAndSlotFromOneReading) {
  // The manual clock sets system time and advances monotonic time separately, so both stamps can
  // be checked against fixed values.
  platform::ManualClock clock;
  clock.set_system(platform::SystemTime{} + std::chrono::milliseconds(784111777250));
  LastProviderError slot;
  // The old recorded_at must be overwritten, not kept next to the new one.
  Json record = {{"status", 429}, {"recorded_at", "old"}};
  // One clock reading supplies the record's date text, its Unix milliseconds and the slot. The
  // slot stores the stamped record and the monotonic time.
  const Json first = stamp_recorded_at(record.get<Json::object_t>(), slot, clock);
  // The date has whole-second precision, so 784111777250 ms drops its 250 ms and shows 08:49:37.
  EXPECT_EQ(first["recorded_at"], "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(first["recorded_at_unix_ms"], 784111777250u);
  EXPECT_TRUE(first["recorded_at_unix_ms"].is_number_unsigned());
  EXPECT_EQ(first["status"], 429);
  ASSERT_TRUE(slot.record.has_value());
  EXPECT_TRUE(platform::json_equal(*slot.record, first));
  EXPECT_EQ(slot.recorded_at, clock.monotonic_now());

  // Stamping its own output again replaces both fields and leaves three members. 784111779999 ms
  // is truncated to second 39, not rounded up to 40.
  clock.advance(std::chrono::seconds(2));
  clock.set_system(platform::SystemTime{} + std::chrono::milliseconds(784111779999));
  const Json second = stamp_recorded_at(first.get<Json::object_t>(), slot, clock);
  EXPECT_EQ(second.size(), 3u);
  EXPECT_EQ(second["recorded_at"], "Sun, 06 Nov 1994 08:49:39 GMT");
  EXPECT_EQ(second["recorded_at_unix_ms"], 784111779999u);
  EXPECT_EQ(slot.recorded_at, clock.monotonic_now());
  EXPECT_TRUE(platform::json_equal(*slot.record, second));
}

TEST(StampRecordedAt, ClockBeforeTheEpochGivesZeroMilliseconds) {
  platform::ManualClock clock;
  // A system time 1.5 s before the epoch cannot be an unsigned count, so it is clamped to 0 and
  // stays an unsigned number.
  clock.set_system(platform::SystemTime{} - std::chrono::milliseconds(1500));
  LastProviderError slot;
  const Json stamped = stamp_recorded_at({}, slot, clock);
  EXPECT_EQ(stamped["recorded_at_unix_ms"], 0u);
  EXPECT_TRUE(stamped["recorded_at_unix_ms"].is_number_unsigned());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
