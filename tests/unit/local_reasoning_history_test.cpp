// What the Claude contract checks look for in the adapter's output.
#include "anthropic_contract/local_reasoning_history.hpp"

#include <gtest/gtest.h>

namespace pellorin::anthropic_contract {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// Tests the predicates that scan a list of streamed event objects for thinking deltas, signature
// deltas, block stops and a tool_use stop reason, and the writer that turns events into a
// server-sent-events body. The events helper parses fixture text and requires a JSON array. The
// cases fix how strictly each predicate matches: type strings must match exactly, an index must be
// an integer, and entries that are not objects are passed over.
Json::array_t events(const char* text) {
  return platform::parse_json(text).value().get<Json::array_t>();
}

// On an empty list each search finds nothing and the body is empty, so callers need no separate
// check for emptiness.
TEST(ContractEventPredicates, EmptyListFindsNothing) {
  const Json::array_t none;
  EXPECT_TRUE(no_thinking_blocks(none));
  EXPECT_FALSE(find_thinking_delta(none));
  EXPECT_FALSE(any_tool_use_stop(none));
  EXPECT_EQ(find_signature_delta(none), std::nullopt);
  EXPECT_EQ(find_first_block_stop(none), std::nullopt);
  EXPECT_EQ(sse_body_from_events(none), "");
}

TEST(ContractEventPredicates, NoThinkingBlocksIgnoresOtherKinds) {
  // A bare string "thinking" and null are not blocks; only an object whose type is thinking
  // counts.
  EXPECT_TRUE(no_thinking_blocks(events(R"(["thinking", {"type": "text"}, null])")));
  EXPECT_FALSE(no_thinking_blocks(events(R"([{"type": "text"}, {"type": "thinking"}])")));
}

// Positions are zero-based: the block stop at position 4 has index 1, so the stop for block 0 is
// found at 5.
TEST(ContractEventPredicates, FindsFixtureEvents) {
  const auto stream = events(R"([
    {"type": "content_block_stop", "index": 0.0},
    {"type": "content_block_delta", "delta": {"type": "thinking_delta", "thinking": "Keep the evidence — 第二行."}},
    {"type": "content_block_delta", "delta": {"type": "signature_delta", "signature": "s"}},
    {"type": "content_block_delta", "delta": {"type": "signature_delta", "signature": ""}},
    {"type": "content_block_stop", "index": 1},
    {"type": "content_block_stop", "index": 0},
    {"type": "message_delta", "delta": {"stop_reason": "tool_use"}}
  ])");
  EXPECT_TRUE(find_thinking_delta(stream));
  EXPECT_TRUE(any_tool_use_stop(stream));
  // Position 3, not 2, is expected, so the match is not simply the first signature delta in the
  // list.
  EXPECT_EQ(find_signature_delta(stream), 3u);
  // The float index at position 0 must not match.
  EXPECT_EQ(find_first_block_stop(stream), 5u);
}

// Each entry falls short of a matching event in some part: the outer type, the delta type or its
// text, the signature field, an integer index, or a tool_use stop reason inside delta.
TEST(ContractEventPredicates, NearMissesDoNotMatch) {
  const auto stream = events(R"([
    {"delta": {"type": "thinking_delta", "thinking": "Keep the evidence - 第二行."}},
    {"delta": {"type": "text_delta", "thinking": "Keep the evidence — 第二行."}},
    {"delta": {"type": "signature_delta"}},
    {"delta": "signature_delta"},
    {"type": "content_block_stop", "index": "0"},
    {"type": "content_block_stop"},
    {"delta": {"stop_reason": "end_turn"}},
    {"stop_reason": "tool_use"}
  ])");
  EXPECT_FALSE(find_thinking_delta(stream));
  EXPECT_FALSE(any_tool_use_stop(stream));
  EXPECT_EQ(find_signature_delta(stream), std::nullopt);
  EXPECT_EQ(find_first_block_stop(stream), std::nullopt);
}

// Each event becomes a data line of compact JSON followed by a blank line; keys come out sorted
// and non-ASCII text is written unescaped.
TEST(SseBodyFromEvents, WritesDataLinesInOrder) {
  EXPECT_EQ(sse_body_from_events(events(R"([{"type": "ping"}, {"b": 1, "a": "é"}])")),
            "data: {\"type\":\"ping\"}\n\ndata: {\"a\":\"é\",\"b\":1}\n\n");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic_contract
