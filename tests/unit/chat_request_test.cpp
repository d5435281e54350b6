/*
 * Tests the chat request helpers. check_native_request checks a client's top-level chat request
 * fields in a fixed order and reports only the first failure; on success it yields the optional
 * output token budget. The field accessors and the unlisted-field check put the key or caller's
 * name in their errors, whatever the input's shape. unix_time_seconds turns a clock reading into
 * whole seconds since the epoch, never below zero.
 */
#include "provider_protocols/chat_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::provider_protocols {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// Checks run in this order: the value is an object, no unlisted or wrong-case field, model is a
// string, stream_options, then budget. With two unlisted fields, the first one written is
// reported. include_usage's value type passes unchecked. Both budget keys present is refused even
// when one is null. A budget must be a positive integer literal, so 0, -1, 1.5, 1e3 and "100" all
// fail. messages is not looked at by this function.
TEST(CheckNativeRequest, FirstFailureWins) {
  struct Case {
    const char* request;
    // An empty string marks a row that must pass; it is tested by its first character.
    const char* error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {R"([])", "chat request must be an object"},
      {R"({"model":"m","user":"u"})", "Unsupported chat request field: user"},
      {R"({"model":"m","user":"u","metadata":{}})", "Unsupported chat request field: metadata"},
      {R"({"Model":"m"})", "Unsupported chat request field: Model"},
      {R"({"messages":[]})", "model must be a string"},
      {R"({"model":5,"max_tokens":0})", "model must be a string"},
      {R"({"model":"m","stream_options":{}})", ""},
      {R"({"model":"m","stream_options":{"include_usage":"yes"}})", ""},
      {R"({"model":"m","stream_options":null})", "stream options must be an object"},
      {R"({"model":"m","stream_options":{"include_usage":true,"extra":1}})",
       "Unsupported stream options field: extra"},
      {R"({"model":"m","max_tokens":10,"max_completion_tokens":null})",
       "Specify one output token limit"},
      {R"({"model":"m","max_tokens":0})", "Output token limit must be positive"},
      {R"({"model":"m","max_tokens":-1})", "Output token limit must be positive"},
      {R"({"model":"m","max_tokens":1.5})", "Output token limit must be positive"},
      {R"({"model":"m","max_tokens":1e3})", "Output token limit must be positive"},
      {R"({"model":"m","max_completion_tokens":"100"})", "Output token limit must be positive"},
      {R"({"model":"m","messages":"not checked here"})", ""},
  };
  for (const Case& c : cases) {
    const auto result = check_native_request(parse_fixture(c.request));
    if (*c.error == '\0') {
      EXPECT_TRUE(result.has_value()) << c.request << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.request;
      EXPECT_EQ(result.error(), c.error) << c.request;
    }
  }
}

TEST(CheckNativeRequest, OutputBudget) {
  // The budget comes back as an unsigned 64-bit count. The largest value, 2^64−1, is kept exactly
  // rather than being rounded through a double.
  EXPECT_EQ(check_native_request(parse_fixture(R"({"model":"m","max_tokens":1})")), 1u);
  EXPECT_EQ(check_native_request(
                parse_fixture(R"({"model":"m","max_completion_tokens":18446744073709551615})")),
            18446744073709551615u);
  // With no budget key the check succeeds but holds an empty optional, so there are two levels of
  // has_value.
  const auto none = check_native_request(parse_fixture(R"({"model":"m"})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// require_array_field returns a reference wrapper, read through get(). A missing key and a wrongly
// typed key give the same message. reject_unlisted_fields passes when every key is in the allowed
// list and names the caller's label when given null.
TEST(FieldAccess, ErrorsNameTheKey) {
  const Json request = parse_fixture(R"({"model":"m","messages":[1],"tools":{}})");
  EXPECT_EQ(require_string_field(request, "model"), "m");
  EXPECT_EQ(require_array_field(request, "messages")->get().size(), 1u);
  EXPECT_EQ(require_string_field(request, "messages").error(), "messages must be a string");
  EXPECT_EQ(require_array_field(request, "tools").error(), "tools must be an array");
  EXPECT_EQ(require_array_field(request, "absent").error(), "absent must be an array");
  // Not an object: still the key's message, not an object message.
  EXPECT_EQ(require_string_field(parse_fixture("[]"), "model").error(), "model must be a string");
  constexpr std::array<std::string_view, 2> kAllowed = {"a", "b"};
  EXPECT_TRUE(reject_unlisted_fields(parse_fixture(R"({"b":1})"), kAllowed, "thing").has_value());
  EXPECT_EQ(reject_unlisted_fields(Json(), kAllowed, "thing").error(), "thing must be an object");
}

// Fractional seconds are cut off: 1700000000.999 s gives 1700000000. The epoch and any time before
// it give 0, even 100 ns before, where flooring would give -1.
TEST(UnixTimeSeconds, NeverBeforeTheEpoch) {
  platform::ManualClock clock;
  using std::chrono::seconds;
  clock.set_system(platform::SystemTime{} + seconds(1700000000) + std::chrono::milliseconds(999));
  EXPECT_EQ(unix_time_seconds(clock), 1700000000u);
  clock.set_system(platform::SystemTime{});
  EXPECT_EQ(unix_time_seconds(clock), 0u);
  clock.set_system(platform::SystemTime{} - seconds(86400));
  EXPECT_EQ(unix_time_seconds(clock), 0u);
  clock.set_system(platform::SystemTime{} - std::chrono::nanoseconds(100));
  EXPECT_EQ(unix_time_seconds(clock), 0u);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::provider_protocols
