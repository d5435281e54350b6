/*
 * Tests merge_system_messages, which edits a request in place. System turns found anywhere in
 * messages are folded into one leading system message; otherwise the call returns an error string
 * and leaves the request as it was. Successful cases are compared with expected JSON, and refusals
 * check both the error text and that the request did not change.
 */
#include "anthropic/system_merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::anthropic {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::parse_fixture;
using platform::Json;

TEST(MergeSystemMessages, FoldsSystemTurnsIntoLeadingMessage) {
  struct Case {
    const char* request;
    const char* expected;
  };
  // Separate system messages are joined with a blank line, while the text blocks of one message
  // are concatenated with nothing between, so A and [B, C] give "A\n\nBC"; an empty string or
  // empty block list still takes its place in the join.
  const std::vector<Case> cases = {
      {R"({"messages":[{"role":"user","content":"U"},{"role":"system","content":"A"},
                       {"role":"assistant","content":"V"},{"role":"system","content":[{"type":"text","text":"B"},{"text":"C","type":"text"}]}]})",
       R"({"messages":[{"role":"system","content":"A\n\nBC"},{"role":"user","content":"U"},
                       {"role":"assistant","content":"V"}]})"},
      {R"({"messages":[{"role":"system","content":""},{"role":"system","content":"B"}]})",
       R"({"messages":[{"role":"system","content":"\n\nB"}]})"},
      {R"({"messages":[{"role":"system","content":[]},"odd",{"role":"System","content":5}]})",
       R"({"messages":[{"role":"system","content":""},"odd",{"role":"System","content":5}]})"},
      {R"({"messages":[{"role":"developer","content":5}]})",
       R"({"messages":[{"role":"developer","content":5}]})"},
      {R"({"model":"m"})", R"({"model":"m"})"},
      {R"({"messages":{}})", R"({"messages":{}})"},
      {R"([1])", R"([1])"},
  };
  // Roles must match exactly, so System and developer stay where they are, as do non-object
  // entries; requests with no messages array, or that are not objects, pass through untouched and
  // still succeed.
  for (const auto& c : cases) {
    // Parsed afresh each case because the call rewrites the request.
    Json request = parse_fixture(c.request);
    auto merged = merge_system_messages(request);
    ASSERT_TRUE(merged.has_value()) << c.request << ": " << merged.error();
    EXPECT_TRUE(platform::json_equal(request, parse_fixture(c.expected)))
        << c.request << " gave " << platform::to_compact(request);
  }
  // The merged message is written content first, like every value tree.
  Json request = parse_fixture(R"({"messages":[{"role":"system","content":"A"}]})");
  ASSERT_TRUE(merge_system_messages(request).has_value());
  EXPECT_EQ(platform::to_compact(request), R"({"messages":[{"content":"A","role":"system"}]})");
}

TEST(MergeSystemMessages, RefusalsLeaveRequestUnchanged) {
  struct Case {
    const char* request;
    const char* error;
  };
  // Fields other than role, content and name are refused; content must be a string or an array of
  // objects whose type is exactly text, with no extra fields and a string text.
  const std::vector<Case> cases = {
      {R"({"messages":[{"role":"system","content":"A","name":"n","cache":1}]})",
       "Unsupported Anthropic leading system message field: cache"},
      {R"({"messages":[{"role":"system"}]})", "System content must be text or text blocks"},
      {R"({"messages":[{"role":"system","content":null}]})",
       "System content must be text or text blocks"},
      {R"({"messages":[{"role":"system","content":["A"]}]})",
       "system text block must be an object"},
      {R"({"messages":[{"role":"system","content":[{"type":"text","text":"a","cache_control":{}}]}]})",
       "Unsupported Anthropic system text block field: cache_control"},
      {R"({"messages":[{"role":"system","content":[{"type":"image"}]}]})",
       "A single leading system message requires text-only instruction blocks"},
      {R"({"messages":[{"role":"system","content":[{"text":"a"}]}]})",
       "A single leading system message requires text-only instruction blocks"},
      {R"({"messages":[{"role":"system","content":[{"type":"text","text":1}]}]})",
       "text must be a string"},
      {R"({"messages":[{"role":"user","content":"U"},{"role":"system","content":"A"},{"role":"system","content":7}]})",
       "System content must be text or text blocks"},
  };
  for (const auto& c : cases) {
    Json request = parse_fixture(c.request);
    auto merged = merge_system_messages(request);
    ASSERT_FALSE(merged.has_value()) << c.request;
    EXPECT_EQ(merged.error(), c.error) << c.request;
    // The last case fails only at the second system message, after the first was acceptable, and
    // the request is still unchanged, so no partial merge is left behind.
    EXPECT_TRUE(platform::json_equal(request, parse_fixture(c.request))) << c.request;
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic
