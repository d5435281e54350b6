/*
 * Runs rewrite_cerebras_events over batches of server-sent event strings and checks the rewritten
 * batch or the error text. An event whose JSON chunk needs no change comes back byte for byte. A
 * changed one is written afresh as a single compact data line ending in a blank line. One bad
 * event fails the whole batch. Under the kStandard dialect, the renamed reasoning field also gains
 * a provider_content record naming the field it came from.
 */
#include "provider_protocols/dialect_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::provider_protocols {
namespace {
namespace PELLORIN_TEST_FILE {

TEST(RewriteCerebrasEvents, KeepsUnchangedEventsByteForByte) {
  // Event 1 starts with a byte order mark, splits its JSON over two data lines and ends lines with
  // CRLF. After renaming reasoning to reasoning_content, it comes out as one joined data line with
  // LF endings. The keep-alive comment, [DONE] and comment-only events pass untouched.
  const completion::SseEvents events = {
      ": keep-alive\nevent: chunk\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
      "\xEF\xBB\xBF"
      "data: {\"choices\":[{\"delta\":{\"reasoning\":\"r\"}}],\n"
      "data: \"id\":\"x\"}\r\n\r\n",
      "data: [DONE]\n\n",
      ": only a comment\n\n",
  };
  auto cerebras = rewrite_cerebras_events(events, chat_dialect::ChatDialect::kCerebras);
  ASSERT_TRUE(cerebras.has_value()) << cerebras.error();
  ASSERT_EQ(cerebras->size(), 4u);
  EXPECT_EQ((*cerebras)[0], events[0]);
  EXPECT_EQ((*cerebras)[1],
            "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\"}}],\"id\":\"x\"}\n\n");
  EXPECT_EQ((*cerebras)[2], events[2]);
  EXPECT_EQ((*cerebras)[3], events[3]);

  auto standard = rewrite_cerebras_events({events[1]}, chat_dialect::ChatDialect::kStandard);
  ASSERT_TRUE(standard.has_value());
  EXPECT_EQ((*standard)[0],
            "data: {\"choices\":[{\"delta\":{\"provider_content\":{\"index\":0,\"part\":{\"field\":"
            "\"reasoning\",\"type\":\"reasoning_field\"},\"protocol\":\"chat_completions\"},"
            "\"reasoning_content\":\"r\"}}],\"id\":\"x\"}\n\n");
}

// An event is written afresh exactly when normalising changed its chunk; any other event keeps
// its bytes, spacing included.
TEST(RewriteCerebrasEvents, RewritesOnlyChangedChunks) {
  struct Case {
    std::string event;
    std::string expected;
  };
  // The first three chunks change: a missing choices key is added as null, a null chunk becomes an
  // object, and a null reasoning is renamed. Their spacing is lost. The last three need nothing,
  // so their spacing and the float spelling 1.0 survive as sent.
  const std::vector<Case> cases = {
      {"data: {\"id\" : \"x\"}\n\n", "data: {\"choices\":null,\"id\":\"x\"}\n\n"},
      {"data: null\n\n", "data: {\"choices\":null}\n\n"},
      {"data: {\"choices\":[{\"delta\":{\"reasoning\":null}}]}\n\n",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":null}}]}\n\n"},
      {"data: [1, 2]\n\n", "data: [1, 2]\n\n"},
      {"data: {\"choices\" : \"x\"}\n\n", "data: {\"choices\" : \"x\"}\n\n"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}, 7], \"n\": 1.0}\n\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}, 7], \"n\": 1.0}\n\n"},
  };
  for (const auto& c : cases) {
    auto rewritten = rewrite_cerebras_events({c.event}, chat_dialect::ChatDialect::kCerebras);
    ASSERT_TRUE(rewritten.has_value()) << c.event << ": " << rewritten.error();
    ASSERT_EQ(rewritten->size(), 1u);
    EXPECT_EQ((*rewritten)[0], c.expected);
  }
}

TEST(RewriteCerebrasEvents, Failures) {
  struct Case {
    std::string event;
    const char* error;
  };
  // Each cause has its own exact message: bad UTF-8, JSON that does not parse, and reasoning that
  // is neither text nor null.
  const std::vector<Case> cases = {
      {"data: {\"a\":\"\xC3\x28\"}\n\n", "Invalid Cerebras SSE UTF-8"},
      {"data: {\"choices\":\n\n", "Invalid Cerebras SSE JSON"},
      {"data: {\"choices\":[{\"delta\":{\"reasoning\":1}}]}\n\n",
       "Provider reasoning must be text or null"},
  };
  for (const auto& c : cases) {
    // A good event before the bad one does not survive: the whole batch fails.
    auto rewritten = rewrite_cerebras_events({"data: {\"choices\":[]}\n\n", c.event},
                                             chat_dialect::ChatDialect::kCerebras);
    ASSERT_FALSE(rewritten.has_value()) << c.event;
    EXPECT_EQ(rewritten.error(), c.error);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::provider_protocols
