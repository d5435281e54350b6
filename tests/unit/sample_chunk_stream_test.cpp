/*
 * Checks that SampleChunkStream replays a fixed list of stream steps. Each call to next hands out
 * the following step exactly once and in order, pending and error steps included. Once the list is
 * used up, every call returns kEnd.
 */
#include "client_contract/sample_chunk_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pellorin::client_contract {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::StreamStep;

TEST(SampleChunkStream, EmptyListEndsAtOnce) {
  SampleChunkStream body({});
  const auto now = std::chrono::steady_clock::now();
  // With no items, the first call already ends, and later calls keep ending rather than failing.
  EXPECT_EQ(body.next(now).kind, StreamStep::Kind::kEnd);
  EXPECT_EQ(body.next(now).kind, StreamStep::Kind::kEnd);
}

TEST(SampleChunkStream, HandsOutEachItemOnceInOrderThenEnds) {
  SampleChunkStream body({StreamStep::chunk("d"), StreamStep::chunk("a"), StreamStep::pending(),
                          StreamStep::chunk("t"), StreamStep::error("broken"),
                          StreamStep::chunk("a")});
  const auto now = std::chrono::steady_clock::now();
  std::string data;
  std::vector<StreamStep::Kind> kinds;
  // Eight calls for six items, so the last two show that kEnd repeats. The chunk after the error
  // is still handed out, so an error step does not stop the replay.
  for (int i = 0; i < 8; ++i) {
    StreamStep step = body.next(now);
    kinds.push_back(step.kind);
    data += step.bytes;
    if (step.kind == StreamStep::Kind::kError) {
      EXPECT_EQ(step.error_text, "broken");
    }
  }
  using K = StreamStep::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::kChunk, K::kChunk, K::kPending, K::kChunk, K::kError,
                                   K::kChunk, K::kEnd, K::kEnd}));
  // Only the four chunk steps add bytes, "d", "a", "t" and "a"; the pending and error steps add
  // none.
  EXPECT_EQ(data, "data");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::client_contract
