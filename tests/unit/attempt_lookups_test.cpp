/*
 * Tests the JSON lookup helpers on collections with mixed members. find_by_id gives the first
 * object whose "id" string matches and skips bare strings, numeric ids and an "ID" key.
 * models_have_harness_alias matches only an alias inside a harness object. json_data_field gives a
 * pointer only when "data" holds an array.
 */
#include <gtest/gtest.h>

#include "main/attempt/lookups.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// value() throws when the text does not parse, so a malformed fixture fails the test outright.
Json parse(const char* text) { return platform::parse_json(text).value(); }

TEST(CompletionAttemptLookups, FindById) {
  const Json::array_t items = parse(R"([
    "b", {"id": 2}, {"id": "b", "n": 1}, {"id": "b", "n": 2}, {"ID": "c"}
  ])")
                                  .get<Json::array_t>();
  const Json* found = find_by_id(items, "b");
  ASSERT_NE(found, nullptr);
  // Two objects carry "b"; n == 1 shows that the first in array order wins.
  EXPECT_EQ((*found)["n"], 1);
  EXPECT_TRUE(array_has_id(items, "b"));
  EXPECT_FALSE(array_has_id(items, "c"));
  // The member {"id": 2} does not match the text "2", so ids compare as strings only.
  EXPECT_FALSE(array_has_id(items, "2"));
  EXPECT_EQ(find_by_id({}, "b"), nullptr);
}

TEST(CompletionAttemptLookups, ModelsHaveHarnessAlias) {
  const Json::object_t models = parse(R"({
    "a": {"harness": "opus"},
    "b": {"harness": {"alias": "sonnet"}},
    "c": ["harness"]
  })")
                                    .get<Json::object_t>();
  EXPECT_TRUE(models_have_harness_alias(models, "sonnet"));
  // "opus" appears only as a bare harness string, which does not count as an alias.
  EXPECT_FALSE(models_have_harness_alias(models, "opus"));
  EXPECT_FALSE(models_have_harness_alias({}, "sonnet"));
}

TEST(CompletionAttemptLookups, JsonDataField) {
  const Json listed = parse(R"({"data": [1]})");
  EXPECT_EQ(json_data_field(listed), &listed["data"]);
  // An object under "data", a missing key, a top-level array and null each give nullptr.
  for (const char* other : {R"({"data": {}})", R"({"items": []})", "[[1]]", "null"}) {
    EXPECT_EQ(json_data_field(parse(other)), nullptr) << other;
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
