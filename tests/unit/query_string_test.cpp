/*
 * Tests read_query_pairs on a request whose only set field is the query. A missing or empty query
 * gives no pairs, pairs split on '&' with empty pieces dropped and at the first '=', '+' and valid
 * percent escapes are decoded, malformed escapes stay literal, and duplicates and order are kept.
 * Decoded text that is not UTF-8 refuses the whole query with status 400 and a prefixed message.
 */
#include "platform/query_string.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

// Only the query is set, so the result depends on it alone.
std::expected<QueryPairs, BodyRefusal> read(std::optional<std::string> query) {
  HttpRequest request;
  request.query = std::move(query);
  return read_query_pairs(request);
}

TEST(QueryString, SplitsAndDecodesFormPairs) {
  struct Case {
    std::optional<std::string> query;
    QueryPairs pairs;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"", {}},
      {"&&", {}},
      {"view=chat", {{"view", "chat"}}},
      {"view", {{"view", ""}}},
      {"view=", {{"view", ""}}},
      {"=x", {{"", "x"}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"p%72ofile=%63hat", {{"profile", "chat"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a=%2B%20+", {{"a", "+  "}}},
      // Malformed escapes stay as written.
      {"a=%&b=%4&c=%zz&d=100%", {{"a", "%"}, {"b", "%4"}, {"c", "%zz"}, {"d", "100%"}}},
      {"a=%26%3D", {{"a", "&="}}},
      {"n=caf%C3%A9", {{"n", "caf\xc3\xa9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.value_or("(no query)"));
    auto pairs = read(c.query);
    ASSERT_TRUE(pairs) << pairs.error().text;
    EXPECT_EQ(*pairs, c.pairs);
  }
}

TEST(QueryString, TextThatIsNotUtf8RefusesTheWholeQuery) {
  // Invalid bytes in a key, or in a pair before the last, still refuse the whole query, not only
  // that pair.
  for (const char* query : {"ignored=%FF", "%C3=1", "a=1&b=%C3%28", "x=%ED%A0%80"}) {
    SCOPED_TRACE(query);
    auto pairs = read(std::string(query));
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error().status, 400u);
    EXPECT_TRUE(pairs.error().text.starts_with(kQueryRefusalPrefix)) << pairs.error().text;
    // The refusal adds detail after the prefix; the prefix alone is not enough.
    EXPECT_GT(pairs.error().text.size(), kQueryRefusalPrefix.size());
  }
}

TEST(QueryString, ThousandsOfPairsAreReadInOrder) {
  std::string query;
  // The trailing '&' leaves an empty piece that is dropped, so exactly 5000 pairs come back.
  for (int i = 0; i < 5000; ++i) query += "k" + std::to_string(i) + "=" + std::to_string(i) + "&";
  auto pairs = read(query);
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 5000u);
  EXPECT_EQ(pairs->back(), (std::pair<std::string, std::string>{"k4999", "4999"}));
}

TEST(QueryString, RefusalIsThePrefixAndTheDetail) {
  // The prefix is joined directly to the detail, giving 400 with "Failed to deserialize query
  // string: " followed by the text.
  const BodyRefusal refusal = query_refusal("duplicate field `view`");
  EXPECT_EQ(refusal.status, 400u);
  EXPECT_EQ(refusal.text, "Failed to deserialize query string: duplicate field `view`");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
