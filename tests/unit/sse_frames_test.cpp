#include "platform/sse_frames.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/stream_feeding.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using Payloads = std::vector<std::string>;

Payloads split_whole(std::string_view stream, std::string* rest = nullptr) {
  std::string buffer;
  auto result = split_sse_frames(buffer, stream);
  EXPECT_FALSE(result.failure) << *result.failure;
  if (rest != nullptr) *rest = buffer;
  return result.events;
}

struct FramingCase {
  const char* name;
  std::string stream;
  Payloads payloads;
  std::string left_over;
};

TEST(JsonDataFrame, IsCompactJsonBetweenDataAndABlankLine) {
  EXPECT_EQ(sse_frames::json_data_frame(Json("a\"b")), "data: \"a\\\"b\"\n\n");
  EXPECT_EQ(sse_frames::json_data_frame(Json{{"b", 1}, {"a", "日"}}),
            "data: {\"a\":\"日\",\"b\":1}\n\n");
}

TEST(SplitSseFrames, ExtractsPayloadsAsFramed) {
  const std::vector<FramingCase> cases = {
      {"no space after colon", "data:{\"a\":1}\n\n", {"{\"a\":1}"}, ""},
      {"one space dropped", "data: {\"a\":1}\n\n", {"{\"a\":1}"}, ""},
      {"second space kept", "data:  x\n\n", {" x"}, ""},
      {"data lines joined", "data: a\ndata: b\n\n", {"a\nb"}, ""},
      {"bare data line adds an empty line", "data: a\ndata:\ndata: b\n\n", {"a\n\nb"}, ""},
      {"CR before LF dropped", "event: x\r\ndata: a\r\ndata: b\r\n\r\n", {"a\nb"}, ""},
      {"other lines ignored", ": comment\nevent: e\nid: 7\nretry: 5\ndata: p\n\n", {"p"}, ""},
      {"comment-only frame gives nothing", ": ping\n\ndata: p\n\n", {"p"}, ""},
      {"empty data gives nothing", "data:\n\ndata: \n\n", {}, ""},
      {"CR CR is no separator", "data: a\r\r", {}, "data: a\r\r"},
      {"LF CR LF is no separator", "data: a\n\r\n", {}, "data: a\n\r\n"},
      {"earliest separator wins", "data: a\r\n\r\ndata: b\n\ndata: c", {"a", "b"}, "data: c"},
      {"last line keeps a CR without LF", "data: a\r\n\n", {"a\r"}, ""},
      {"done is not special", "data: [DONE]\n\n", {"[DONE]"}, ""},
  };
  for (const auto& c : cases) {
    std::string rest;
    EXPECT_EQ(split_whole(c.stream, &rest), c.payloads) << c.name;
    EXPECT_EQ(rest, c.left_over) << c.name;
  }
}

// Network reads cut a stream anywhere; the payloads must not depend on where.
TEST(SplitSseFrames, SameResultAtEverySplitPointAndByteByByte) {
  const std::string stream =
      "event: a\r\ndata: {\"x\":\"h\xC3\xA9llo\"}\r\n\r\n: keepalive\n\ndata: one\ndata: "
      "two\n\ndata:three\r\n\r\ndata: tail";
  std::string whole_rest;
  const Payloads whole = split_whole(stream, &whole_rest);
  ASSERT_EQ(whole, (Payloads{"{\"x\":\"h\xC3\xA9llo\"}", "one\ntwo", "three"}));

  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string buffer;
    Payloads got;
    for (std::string_view part :
         {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      auto result = split_sse_frames(buffer, part);
      ASSERT_FALSE(result.failure) << cut;
      got.insert(got.end(), result.events.begin(), result.events.end());
    }
    EXPECT_EQ(got, whole) << "cut at " << cut;
    EXPECT_EQ(buffer, whole_rest) << "cut at " << cut;
  }

  std::string buffer;
  Payloads got;
  for (char byte : stream) {
    auto result = split_sse_frames(buffer, std::string_view(&byte, 1));
    ASSERT_FALSE(result.failure);
    got.insert(got.end(), result.events.begin(), result.events.end());
  }
  EXPECT_EQ(got, whole);
  EXPECT_EQ(buffer, whole_rest);
}

TEST(SplitSseFrames, SeparatorSplitAcrossReadsCompletesOnTheSecond) {
  std::string buffer;
  EXPECT_EQ(split_sse_frames(buffer, "data: a\n"), (EventFeed{}));
  EXPECT_EQ(split_sse_frames(buffer, "\ndata: b\r\n\r"), (EventFeed{{"a"}, std::nullopt}));
  EXPECT_EQ(split_sse_frames(buffer, "\n"), (EventFeed{{"b"}, std::nullopt}));
  EXPECT_TRUE(buffer.empty());
}

// A fault comes with the payloads of the frames cut before it in the same read, so that a caller
// whose stream those frames finished can still deliver them.
TEST(SplitSseFrames, AFaultComesWithThePayloadsCutBeforeIt) {
  std::string buffer;
  EXPECT_EQ(split_sse_frames(buffer, "data: ok\n\ndata: \xFF\n\ndata: next\n\ndata: t"),
            (EventFeed{{"ok"}, "Invalid UTF-8 SSE frame"}));
  // The bad frame and the one before it are gone; later bytes stay for the caller to see.
  EXPECT_EQ(buffer, "data: next\n\ndata: t");

  buffer.clear();
  EXPECT_EQ(split_sse_frames(buffer, "data: last\n\n" + std::string(kMaxPendingSseBytes + 1, 'x')),
            (EventFeed{{"last"}, "SSE frame exceeds 32 MiB"}));
}

TEST(SplitSseFrames, PendingBytesAreCappedAt32MiB) {
  std::string buffer;
  const std::string at_cap(kMaxPendingSseBytes, 'x');
  EXPECT_EQ(split_sse_frames(buffer, at_cap), (EventFeed{}));
  EXPECT_EQ(split_sse_frames(buffer, "y"), (EventFeed{{}, "SSE frame exceeds 32 MiB"}));
}

// Fed a byte at a time, the cap is held on every call: a frame that fits goes through, and the
// byte that takes the unfinished tail past the cap is refused. A small cap stands in for 32 MiB.
TEST(SplitSseFrames, ByteByByteTheFirstByteOverTheCapIsRefused) {
  constexpr std::size_t kCap = 16;
  std::string buffer;
  const auto feed = [&](std::string_view piece) { return split_sse_frames(buffer, piece, kCap); };
  const std::string fits = "data: " + std::string(kCap - 8, 'x') + "\n\n";
  EXPECT_EQ(testing::feed_each(testing::pieces_of(fits, 1), feed),
            (testing::FeedOutcome{{std::string(kCap - 8, 'x')}, std::nullopt}));
  EXPECT_TRUE(buffer.empty());
  const std::string at_cap(kCap, 'x');
  EXPECT_EQ(testing::feed_each(testing::pieces_of(at_cap, 1), feed), testing::FeedOutcome{});
  EXPECT_EQ(testing::feed_each({"x"}, feed).error, "SSE frame exceeds 32 MiB");
}

TEST(SplitSseFrames, CapCountsOnlyTheUnfinishedTail) {
  // A large complete frame followed by a small tail is fine: the cap is on what cannot be cut.
  std::string buffer;
  std::string stream = "data: " + std::string(kMaxPendingSseBytes, 'x') + "\n\ndata: t";
  auto result = split_sse_frames(buffer, stream);
  ASSERT_FALSE(result.failure);
  ASSERT_EQ(result.events.size(), 1u);
  EXPECT_EQ(result.events.front().size(), kMaxPendingSseBytes);
  EXPECT_EQ(buffer, "data: t");
}

TEST(ExtractPayload, LineEndsDecideWhereADataLineStops) {
  using sse_frames::LineEnds;
  struct Case {
    std::string_view frame;
    std::string_view lf_only;   // upstream frames
    std::string_view cr_or_lf;  // relayed client streams
  };
  const Case cases[] = {
      {"data: a\ndata: b", "a\nb", "a\nb"},
      {"data: a\r\ndata: b", "a\nb", "a\nb"},
      // A lone CR ends a line only for relayed streams.
      {"data: a\rdata: b", "a\rdata: b", "a\nb"},
      // A CR at the very end is content of the last upstream line.
      {"data: a\r", "a\r", "a"},
      {"event: x\ndata:b\n: comment", "b", "b"},
      {"data:  two spaces", " two spaces", " two spaces"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frame));
    EXPECT_EQ(sse_frames::extract_payload(c.frame, LineEnds::kLfOnly), c.lf_only);
    EXPECT_EQ(sse_frames::extract_payload(c.frame, LineEnds::kCrOrLf), c.cr_or_lf);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
