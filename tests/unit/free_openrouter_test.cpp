// The guard on requests for the free, text-only OpenRouter connection.
#include "config/free_openrouter.hpp"

#include <gtest/gtest.h>

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// Fixture texts are expected to parse; value() is taken without a check.
Json parse(const char* text) { return platform::parse_json(text).value(); }

// One refused request: a trace label, the request text and the exact error it must produce.
struct RefusalCase {
  const char* name;
  const char* request;
  const char* message;
};

// The cases show which check reports first. A member is refused by its presence alone, even when
// empty or null. route is named although audio comes before it in the text. image_config is
// reported ahead of the modalities check.
TEST(CheckFreeOpenRouterRequest, RefusesAndLeavesRequestUnchanged) {
  const RefusalCase cases[] = {
      {"empty plugins", R"({"plugins": []})",
       "plugins is unavailable in the free text-only OpenRouter profile"},
      {"null models", R"({"models": null})",
       "models is unavailable in the free text-only OpenRouter profile"},
      {"route named before audio", R"({"audio": {}, "route": "fallback"})",
       "route is unavailable in the free text-only OpenRouter profile"},
      {"web search", R"({"web_search_options": {}})",
       "web_search_options is unavailable in the free text-only OpenRouter profile"},
      {"image config", R"({"image_config": 1, "modalities": ["image"]})",
       "image_config is unavailable in the free text-only OpenRouter profile"},
      {"image output", R"({"modalities": ["text", "image"]})", "Only text output is supported"},
      {"empty modalities", R"({"modalities": []})", "Only text output is supported"},
      {"modalities as a string", R"({"modalities": "text"})", "Only text output is supported"},
      {"audio input part",
       R"({"messages": [{"role": "user", "content": [{"type": "input_audio"}]}]})",
       "Only text and image_url message content is supported"},
      {"message audio with string content",
       R"({"messages": [{"role": "assistant", "content": "hi", "audio": {"id": "a"}}]})",
       "Only text and image_url message content is supported"},
      {"a content element that is a string",
       R"({"messages": [{"role": "user", "content": ["text"]}]})",
       "Only text and image_url message content is supported"},
      {"null provider", R"({"provider": null})", "provider must be an object"},
      {"array provider", R"({"provider": []})", "provider must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = parse(c.request);
    // The copy taken before the call shows that a refused request is left exactly as it was.
    const Json before = request;
    auto result = check_free_openrouter_request(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
    EXPECT_TRUE(platform::json_equal(request, before));
  }
}

// Provider routing is forced: allow_fallbacks becomes false and max_price is replaced whole by
// four zero prices, dropping the client's prompt price, while order and sort are kept.
TEST(CheckFreeOpenRouterRequest, PinsProviderRoutingKeepingClientMembers) {
  Json request = parse(R"({
    "model": "m", "modalities": ["text"],
    "messages": [{"role": "user", "content": [
      {"type": "text", "text": "look"}, {"type": "image_url", "image_url": {"url": "x"}}]}],
    "provider": {"allow_fallbacks": true, "max_price": {"prompt": 5}, "order": ["a"], "sort": "price"}
  })");
  ASSERT_TRUE(check_free_openrouter_request(request).has_value());
  EXPECT_TRUE(platform::json_equal(request["provider"], parse(R"({"allow_fallbacks": false,
                "max_price": {"completion": 0, "image": 0, "prompt": 0, "request": 0},
                "order": ["a"], "sort": "price"})")))
      << request["provider"].dump();
  // Members outside provider pass through untouched.
  EXPECT_EQ(request["model"], "m");
}

TEST(CheckFreeOpenRouterRequest, AddsProviderWhenAbsent) {
  // A message entry that is not an object and string content are both accepted.
  Json request = parse(R"({"messages": [{"role": "user", "content": "hi"}, "not an object"]})");
  ASSERT_TRUE(check_free_openrouter_request(request).has_value());
  // Without a client provider, only the two forced members are added; the compact text shows them
  // with keys in sorted order.
  EXPECT_EQ(
      platform::to_compact(request["provider"]),
      R"({"allow_fallbacks":false,"max_price":{"completion":0,"image":0,"prompt":0,"request":0}})");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
