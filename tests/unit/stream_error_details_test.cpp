/*
 * Checks build_stream_error_details, which lays the failure code, completion state, stream
 * progress and two durations over a base details object. Members the builder sets replace
 * same-named base members, and other base members are kept. For example, "code", "http_status",
 * "retryable" and the whole "stream" object are replaced, while "attempts" and
 * "connection_profile" survive. A base that is not an object contributes nothing.
 */
#include "main/relay/stream_error_details.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/fixtures.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using completion::StreamProgress;
using platform::Json;

// The whole body, compared kind-strictly (7 is not 7.0), so no stray or missing member slips by.
void expect_body(const Json& actual, std::string_view expected) {
  EXPECT_TRUE(platform::json_equal(actual, testing::parse_fixture(expected)))
      << "actual:   " << platform::to_compact(actual) << "\nexpected: " << expected;
}

TEST(BuildStreamErrorDetails, SetsTheFailureAndProgressOverTheBase) {
  struct Case {
    std::string_view name;
    std::string_view base;
    CompletionState state;
    StreamProgress progress;
    std::chrono::nanoseconds elapsed;
    std::chrono::nanoseconds idle;
    std::string_view expected;
  };
  const Case cases[] = {
      // Same-named members are overwritten, the others stay; durations truncate to whole
      // milliseconds (1.9999 s is 1999 ms).
      {"base with failure members", R"({"code":"old","http_status":200,"retryable":true,
            "connection_profile":"nv-main","attempts":2,"stream":{"stale":true}})",
       CompletionState::kUnknown, StreamProgress{3, 2, false, 17, true}, 1999900us,
       250ms + 999999ns,
       R"({"attempts":2,"code":"stream_interrupted","completion_state":"unknown",
           "connection_profile":"nv-main","http_status":502,"idle_ms":250,"retryable":false,
           "stream":{"done":false,"finished_choices":2,"observed_choices":3,"pending_bytes":17,
                     "provider_error":true},
           "stream_elapsed_ms":1999})"},
      {"empty base", "{}", CompletionState::kFailed, StreamProgress{1, 1, true, 0, false}, 0ns,
       999999ns,
       R"({"code":"stream_interrupted","completion_state":"failed","http_status":502,"idle_ms":0,
           "retryable":false,
           "stream":{"done":true,"finished_choices":1,"observed_choices":1,"pending_bytes":0,
                     "provider_error":false},
           "stream_elapsed_ms":0})"},
      // A base that is not an object has nothing to keep.
      {"array base", "[1]", CompletionState::kFailed, StreamProgress{}, 61s, 1ms,
       R"({"code":"stream_interrupted","completion_state":"failed","http_status":502,
           "idle_ms":1,"retryable":false,
           "stream":{"done":false,"finished_choices":0,"observed_choices":0,"pending_bytes":0,
                     "provider_error":false},
           "stream_elapsed_ms":61000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Json base = testing::parse_fixture(c.base);
    const Json details = build_stream_error_details(FailureCode::kStreamInterrupted, c.state, base,
                                                    c.progress, c.elapsed, c.idle);
    expect_body(details, c.expected);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
