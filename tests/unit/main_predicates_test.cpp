// The request path's small questions of JSON trees and of the proxy environment.
#include <gtest/gtest.h>

#include "main/predicates.hpp"
#include "support/scoped_env.hpp"

namespace pellorin::main {
namespace {

using platform::Json;

// Tests the small predicates the request path applies to parsed JSON trees and to proxy
// environment variables. The parse helper unwraps a successful parse, so every fixture must be
// valid JSON. The environment cases set or clear variables with ScopedEnv objects held for the
// rest of each test.
Json parse(const char* text) { return platform::parse_json(text).value(); }

// Content is unsupported when a content part has a type other than exactly "text" or "image_url"
// (case counts, and a missing type counts too), or when a message carries an audio key, even a
// null one. Non-object messages, messages without content, string content and empty arrays are all
// supported.
TEST(HasUnsupportedContent, Cases) {
  struct Case {
    const char* messages;
    bool expected;
  };
  const Case cases[] = {
      {"[]", false},
      {R"([1, "x", null])", false},
      {R"([{"role": "user"}])", false},
      {R"([{"content": []}])", false},
      {R"([{"content": "text"}])", false},
      {R"([{"content": [{"type": "text"}, {"type": "image_url"}]}])", false},
      {R"([{"content": [{"type": "Text"}]}])", true},
      {R"([{"content": [{"kind": "text"}]}])", true},
      {R"([{"content": [{"type": "text"}]}, {"audio": null}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    EXPECT_EQ(has_unsupported_content(parse(c.messages).get_ref<const Json::array_t&>()),
              c.expected);
  }
}

TEST(MainPredicates, ModalitiesIncludeText) {
  EXPECT_FALSE(modalities_include_text({}));
  // Matching is exact: "Text" and a non-string entry do not count, and an empty list has no text.
  EXPECT_TRUE(modalities_include_text(parse(R"(["image", "text"])").get<Json::array_t>()));
  EXPECT_FALSE(modalities_include_text(parse(R"(["Text", {"text": 1}])").get<Json::array_t>()));
}

// The first object whose "id" equals the string wins, so the entry with n 1 is returned, not its
// duplicate. A numeric id 2 does not match "2", a key spelled "ID" is ignored, and bare strings
// are skipped.
TEST(MainPredicates, FindById) {
  const Json::array_t items = parse(R"([
    "b", {"id": 2}, {"id": "b", "n": 1}, {"id": "b", "n": 2}, {"ID": "c"}
  ])")
                                  .get<Json::array_t>();
  const Json* found = find_by_id(items, "b");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["n"], 1);
  EXPECT_TRUE(array_has_id(items, "b"));
  EXPECT_FALSE(array_has_id(items, "c"));
  EXPECT_FALSE(array_has_id(items, "2"));
  EXPECT_EQ(find_by_id({}, "b"), nullptr);
}

// Only an object-valued harness with an alias field counts; the string "opus" and an array holding
// "harness" do not.
TEST(MainPredicates, ModelsHaveHarnessAlias) {
  const Json::object_t models = parse(R"({
    "a": {"harness": "opus"},
    "b": {"harness": {"alias": "sonnet"}},
    "c": ["harness"]
  })")
                                    .get<Json::object_t>();
  EXPECT_TRUE(models_have_harness_alias(models, "sonnet"));
  EXPECT_FALSE(models_have_harness_alias(models, "opus"));
  EXPECT_FALSE(models_have_harness_alias({}, "sonnet"));
}

// The pointer addresses the member inside the given tree, and is only returned when data is an
// array; an object under data, another key, a top-level array or null all give nullptr.
TEST(MainPredicates, JsonDataField) {
  const Json listed = parse(R"({"data": [1]})");
  EXPECT_EQ(json_data_field(listed), &listed["data"]);
  for (const char* other : {R"({"data": {}})", R"({"items": []})", "[[1]]", "null"}) {
    EXPECT_EQ(json_data_field(parse(other)), nullptr) << other;
  }
}

// Only a set, non-empty value counts: an unset name, an empty value and the byte-escape value in
// the inner block all leave the answer false.
TEST(MainPredicates, ProxyEnvConfigured) {
  constexpr std::string_view kNames[] = {"PELLORIN_TEST_PROXY_A", "PELLORIN_TEST_PROXY_B"};
  testing::ScopedEnv a("PELLORIN_TEST_PROXY_A", std::nullopt);
  testing::ScopedEnv b("PELLORIN_TEST_PROXY_B", "");
  EXPECT_FALSE(proxy_env_configured(kNames));
  {
    testing::ScopedEnv invalid("PELLORIN_TEST_PROXY_A", std::string("\xff"));
    EXPECT_FALSE(proxy_env_configured(kNames));
  }
  // A second ScopedEnv on the same name puts a proxy address in place of the empty value, which
  // turns the answer true.
  testing::ScopedEnv set("PELLORIN_TEST_PROXY_B", "http://127.0.0.1:3128");
  EXPECT_TRUE(proxy_env_configured(kNames));
}

// Without an argument the check reads kProxyEnvVariables; every name there is cleared first, so
// setting all_proxy alone turning the answer true shows that lower-case name is in the default
// list.
TEST(MainPredicates, DefaultProxyListReadsLowerCaseNames) {
  std::vector<std::unique_ptr<testing::ScopedEnv>> cleared;
  for (std::string_view name : kProxyEnvVariables) {
    cleared.push_back(std::make_unique<testing::ScopedEnv>(std::string(name), std::nullopt));
  }
  EXPECT_FALSE(proxy_env_configured());
  testing::ScopedEnv set("all_proxy", "socks5://127.0.0.1:1080");
  EXPECT_TRUE(proxy_env_configured());
}

}  // namespace
}  // namespace pellorin::main
