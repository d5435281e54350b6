/*
 * Unit tests for small request helpers: the session-affinity hash, Retry-After parsing, the
 * rate-limit wait fallback, gateway model alias decoding and the strongest reasoning effort. The
 * affinity tests rebuild the hashed input by hand, so they fix the exact byte layout that
 * main::session_affinity_key feeds to SHA-256. Retry-After cases run against a ManualClock, so
 * date forms give exact waits. Table-driven tests use SCOPED_TRACE so that a failing row names its
 * input.
 */
#include "main/request_helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/http_date.hpp"

namespace pellorin {
namespace {

using namespace std::chrono_literals;
using platform::Json;

// Builds one ProfileConnection per key, in the given order, with only client_key set, so tests can
// vary the candidate set and its order separately.
std::vector<config::ProfileConnection> connections(const std::vector<std::string>& keys) {
  std::vector<config::ProfileConnection> out;
  for (const auto& key : keys) {
    out.emplace_back();
    out.back().client_key = key;
  }
  return out;
}

// Calls session_affinity_key for the chat/completions endpoint. Only an error result fails the
// check here; an error or an absent key both give an empty string, so the comparisons that follow
// still run.
std::string key_of(std::optional<std::string_view> id, std::string_view model,
                   const std::vector<std::string>& keys) {
  auto key = main::session_affinity_key(id, model, "chat/completions", connections(keys));
  EXPECT_TRUE(key.has_value());
  return key && *key ? **key : std::string();
}

// Prefixes a field with eight bytes: seven zero bytes, then its size as one byte. This equals a
// big-endian 64-bit length only for fields shorter than 256 bytes, which every field here is.
std::string length_prefixed(std::string_view field) {
  std::string out(7, '\0');
  out += static_cast<char>(field.size());
  out += field;
  return out;
}

// The digest input is the session id, the model, the endpoint, then the client keys as a JSON
// array sorted ascending ("a\"b" before "p:/x...") with the quote, newline and 0x01 byte escaped.
// The keys are passed unsorted to show that the sort happens inside the helper.
TEST(SessionAffinityKey, HashesLengthPrefixedFieldsOverSortedEscapedKeys) {
  const std::string expected = platform::sha256_hex(length_prefixed("s1") + length_prefixed("m") +
                                                    length_prefixed("chat/completions") +
                                                    length_prefixed(R"(["a\"b","p:/x\n\u0001"])"));
  EXPECT_EQ(key_of("s1", "m", {"p:/x\n\x01", "a\"b"}), expected);
}

TEST(SessionAffinityKey, KeyDependsOnCandidateSetNotOrder) {
  const std::string base = key_of("sess", "m", {"a:1", "b:2"});
  // 64 characters is the length of a hex SHA-256 digest.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(key_of("sess", "m", {"b:2", "a:1"}), base);
  // A different candidate set, a changed key text or a different model must each give a new key.
  EXPECT_NE(key_of("sess", "m", {"a:1", "b:2", "c:3"}), base);
  EXPECT_NE(key_of("sess", "m", {"a:1", "b:changed-digest"}), base);
  EXPECT_NE(key_of("sess", "other", {"a:1", "b:2"}), base);
}

TEST(SessionAffinityKey, SessionIdRules) {
  // Without a session id there is no affinity: the call succeeds and holds an empty optional
  // rather than an error.
  EXPECT_EQ(main::session_affinity_key(std::nullopt, "m", "chat/completions", {}).value(),
            std::nullopt);
  // 256 bytes is the upper bound and is still accepted.
  EXPECT_EQ(key_of(std::string(256, 'x'), "m", {}).size(), 64u);
  // An over-long id, an empty id, a tab and DEL are each refused with the same 400 body.
  for (const std::string& bad :
       {std::string(257, 'x'), std::string(), std::string("a\tb"), std::string("a\x7f")}) {
    const auto key = main::session_affinity_key(bad, "m", "chat/completions", {});
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().status, 400u);
    EXPECT_EQ(key.error().body["error"]["code"], "invalid_session_id");
    EXPECT_EQ(key.error().body["error"]["message"],
              "x-router-session-id must contain 1 to 256 bytes without control characters");
    EXPECT_EQ(key.error().body["error_details"]["completion_state"], "rejected");
  }
}

TEST(RetryAfter, NumbersDatesAndGarbage) {
  platform::ManualClock clock;
  // Truncating to whole seconds and then adding 250 ms puts the clock a quarter second past a
  // boundary. HTTP dates carry whole seconds, so a date 10 s ahead gives 9.75.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock.system_now());
  clock.set_system(now + 250ms);
  const auto ahead = now + 10s;
  const std::string imf = platform::format_http_date(ahead);  // e.g. "Sun, 06 Nov 1994 ..."
  struct Case {
    std::optional<std::string> text;
    std::optional<double> expected;
  };
  // Negative numbers are refused unless they equal zero ("-0", "-1e-400"), and so are a leading
  // space, "inf" and "nan". A date in the past gives 0 rather than a negative wait.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"0", 0.0},
      {"-0", 0.0},
      {"1.5", 1.5},
      {"2e1", 20.0},
      {"-3", std::nullopt},
      {" 5", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"soon", std::nullopt},
      {imf, 9.75},
      {platform::format_http_date(now - 100s), 0.0},
      // A far future is held to the longest wait rather than overflowing a duration.
      {"1e300", scheduler::kMaxRetryWaitSeconds},
      {"1e999", scheduler::kMaxRetryWaitSeconds},
      {"-1e999", std::nullopt},
      // Too small for a double is zero, and zero of either sign counts as 0.
      {"1e-400", 0.0},
      {"-1e-400", 0.0},
      {"0.0000", 0.0},
      {"0.000001e-400", 0.0},
      {"Fri, 31 Dec 2100 23:59:59 GMT", scheduler::kMaxRetryWaitSeconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    const auto got = scheduler::parse_retry_after(c.text, clock);
    // Presence must match before the values are compared; the 1e-6 tolerance absorbs
    // floating-point error in the date cases.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-6);
    }
  }
}

TEST(RetryAfter, ObsoleteDateForms) {
  platform::ManualClock clock;
  // The clock sits on a whole second, and both obsolete forms (RFC 850 and asctime) name a time 10
  // s later; value_or(-1) makes a failed parse miss the expected value.
  clock.set_system(*platform::parse_http_date("Sun, 06 Nov 1994 08:49:27 GMT"));
  for (const char* text : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    EXPECT_NEAR(scheduler::parse_retry_after(text, clock).value_or(-1), 10.0, 1e-9);
  }
}

TEST(RateLimitWait, FallsBackToRegistryThenSixty) {
  const Json with_retry = Json::parse(R"({"retry":{"initial_seconds":7}})");
  // An explicit wait wins, even 0. Otherwise retry.initial_seconds is used when it is a number,
  // clamped to kMaxRetryWaitSeconds; a missing value, a non-object retry or a string value falls
  // back to 60.
  EXPECT_EQ(scheduler::rate_limit_wait_seconds(0.0, with_retry), 0.0);
  EXPECT_EQ(scheduler::rate_limit_wait_seconds(1.5, with_retry), 1.5);
  EXPECT_EQ(scheduler::rate_limit_wait_seconds(std::nullopt, with_retry), 7.0);
  EXPECT_EQ(scheduler::rate_limit_wait_seconds(std::nullopt,
                                               Json::parse(R"({"retry":{"initial_seconds":2.5}})")),
            2.5);
  EXPECT_EQ(scheduler::rate_limit_wait_seconds(
                std::nullopt, Json::parse(R"({"retry":{"initial_seconds":1e300}})")),
            scheduler::kMaxRetryWaitSeconds);
  for (const char* registry :
       {R"({})", R"({"retry":5})", R"({"retry":{}})", R"({"retry":{"initial_seconds":"7"}})"}) {
    EXPECT_EQ(scheduler::rate_limit_wait_seconds(std::nullopt, Json::parse(registry)), 60.0)
        << registry;
  }
}

TEST(GatewayAlias, Decoding) {
  struct Case {
    std::string name;
    std::expected<std::string, std::string> expected;
  };
  const std::string bad = "Invalid NVIDIA gateway model alias";
  // Only names that start with the prefix are decoded, and a trailing "[1m]" is ignored. The
  // digits are read in groups of three as byte values, so "226130172" gives bytes 0xe2 0x82 0xac.
  // Too few digits, a digit count that is not a multiple of three, a non-digit or a group above
  // 255 is refused, and bytes that are not valid UTF-8 get the UTF-8 form of the error.
  const std::vector<Case> cases = {
      {"claude-nvidia-109097120", "max"},
      {"claude-nvidia-109097120[1m]", "max"},
      {"gpt-4", "gpt-4"},
      {"my-claude-nvidia-109", "my-claude-nvidia-109"},
      {"claude-nvidia-", std::unexpected(bad)},
      {"claude-nvidia-[1m]", std::unexpected(bad)},
      {"claude-nvidia-1090", std::unexpected(bad)},
      {"claude-nvidia-10a", std::unexpected(bad)},
      {"claude-nvidia-256", std::unexpected(bad)},
      {"claude-nvidia-128", std::unexpected(bad + " UTF-8")},
      {"claude-nvidia-226130172", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(main::decode_gateway_model_alias(c.name), c.expected);
  }
}

TEST(StrongestReasoningEffort, LadderDecidesNotArrayOrder) {
  // Without an explicit effort, the strongest known string on the ladder wins whatever its
  // position in the array, and non-strings are skipped; "ultra" ranks above "max".
  EXPECT_EQ(config::strongest_reasoning_effort(std::nullopt, Json::parse(R"(["low","high",7])")),
            "high");
  EXPECT_EQ(
      config::strongest_reasoning_effort(std::nullopt, Json::parse(R"(["max","minimal","ultra"])")),
      "ultra");
  EXPECT_EQ(config::strongest_reasoning_effort(std::nullopt, Json::parse("[]")), std::nullopt);
  // A list of unknown efforts gives no result, the same as an empty list.
  EXPECT_EQ(config::strongest_reasoning_effort(std::nullopt, Json::parse(R"(["turbo"])")),
            std::nullopt);
  // An explicit effort is returned as given, even when the list holds a stronger one.
  EXPECT_EQ(config::strongest_reasoning_effort("low", Json::parse(R"(["high"])")), "low");
}

}  // namespace
}  // namespace pellorin
