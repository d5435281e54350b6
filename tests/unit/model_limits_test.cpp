// Image limits, the model list with limits, and counting a request's images.
#include "config/model_limits.hpp"

#include <gtest/gtest.h>

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// One row of the table: the registry model entry, the catalog entry (or none), an image limit
// observed from a provider rejection, and the JSON that fill_image_limits must return.
struct FillCase {
  const char* name;
  const char* model;
  const char* catalog;  // nullptr: no catalog entry
  // std::nullopt means no observation, which differs from an observed 0 (the "observed 0 is
  // ignored" row).
  std::optional<std::uint64_t> observed;
  const char* expected;
};

// The rows fix the precedence: a configured value beats the catalog, and the catalog beats an
// observation. Vision comes from "modalities.input" when it is a non-empty array, else from
// "architecture.input_modalities". An empty array or a non-string element leaves vision unset
// rather than falling through. Only a filled limit gets "image_limit_source".
TEST(FillImageLimits, Table) {
  const FillCase cases[] = {
      {"configured vision wins", R"({"vision": false})", R"({"vision": true})", std::nullopt,
       R"({"vision": false})"},
      {"modalities with image", "{}", R"({"modalities": {"input": ["text", "image"]}})",
       std::nullopt, R"({"vision": true})"},
      {"modalities without image", "{}", R"({"modalities": {"input": ["text"]}})", std::nullopt,
       R"({"vision": false})"},
      {"empty modalities stay unset", "{}",
       R"({"modalities": {"input": []}, "architecture": {"input_modalities": ["image"]}})",
       std::nullopt, "{}"},
      {"a non-string modality stops the search", "{}",
       R"({"modalities": {"input": ["text", 1]}, "architecture": {"input_modalities": ["image"]}})",
       std::nullopt, "{}"},
      {"architecture when modalities has no input", "{}",
       R"({"modalities": {}, "architecture": {"input_modalities": ["image"]}})", std::nullopt,
       R"({"vision": true})"},
      {"configured image limit wins", R"({"provider_limits": {"images_per_request": 4}})",
       R"({"provider_limits": {"images_per_request": 9}})", 2,
       R"({"provider_limits": {"images_per_request": 4}})"},
      {"catalog limit 0 is copied", "{}", R"({"provider_limits": {"images_per_request": 0}})", 3,
       R"({"provider_limits": {"images_per_request": 0}, "image_limit_source": "provider_catalog"})"},
      {"observed limit without catalog entry", "{}", nullptr, 3,
       R"({"provider_limits": {"images_per_request": 3}, "image_limit_source": "observed_provider_rejection"})"},
      {"observed 0 is ignored", "{}", nullptr, 0, "{}"},
      {"provider_limits not an object gets nothing", R"({"provider_limits": 5})",
       R"({"provider_limits": {"images_per_request": 9}})", 3, R"({"provider_limits": 5})"},
      {"non-object entry starts empty", "[1]", nullptr, 2,
       R"({"provider_limits": {"images_per_request": 2}, "image_limit_source": "observed_provider_rejection"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed entry is held in a named local so the pointer passed below stays valid for the
    // whole call.
    Json catalog_entry = c.catalog == nullptr ? Json() : Json::parse(c.catalog);
    // A null pointer, not an empty Json, is how "no catalog entry" reaches the function.
    auto filled = fill_image_limits(Json::parse(c.model),
                                    c.catalog == nullptr ? nullptr : &catalog_entry, c.observed);
    // The dump of the actual result is printed only when the comparison fails.
    EXPECT_TRUE(platform::json_equal(filled, Json::parse(c.expected))) << filled.dump();
  }
}

// Listed names are model ids, harness aliases and role names, sorted by id, each carrying its
// model's limits. "unlisted" has no catalog entry and is absent, and so is the role "idle", whose
// only candidate it is. "coder" carries m1's limits although its first candidate is "unlisted".
// m2's zero context and zero output tokens produce no fields, and the catalog entry whose id is
// the number 5 is dropped.
TEST(ListModelsWithLimits, NamesAndLimits) {
  const Json registry = Json::parse(R"({
    "models": {
      "m1": {"harness": {"alias": "fast"}, "context": 8192, "reasoning": true,
             "provider_limits": {"output_tokens": 1024, "reasoning_efforts": [],
                                 "reasoning_always_on": false}},
      "m2": {"context": 0, "provider_limits": {"output_tokens": 0}, "harness": {"alias": "ali"}},
      "unlisted": {"harness": {"alias": "hidden"}}
    },
    "roles": {"coder": {"candidates": ["unlisted", "m1"]}, "idle": {"candidates": ["unlisted"]}}
  })");
  // Catalog facts (m1's image limit, m2's vision) are merged into the registry facts, as
  // fill_image_limits does.
  const Json catalog = Json::parse(R"({"data": [
    {"id": "m1", "provider_limits": {"images_per_request": 2}},
    {"id": "m2", "vision": true},
    {"id": "ali"},
    {"id": 5}
  ]})");
  // Registry fields are renamed: "context" becomes "context_length" and
  // "provider_limits.output_tokens" becomes "max_output_tokens". An empty "reasoning_efforts"
  // array is still copied.
  auto m1 = Json::parse(R"({"context_length": 8192, "max_output_tokens": 1024,
      "reasoning": true, "reasoning_always_on": false, "reasoning_efforts": [],
      "provider_limits": {"images_per_request": 2}, "image_limit_source": "provider_catalog"})");
  // Every element gets the same fixed OpenAI-style fields, with "created" at 0 and the owner
  // "nvidia".
  auto with_fixed = [](Json element, const char* id) {
    element["id"] = id;
    element["object"] = "model";
    element["created"] = 0;
    element["owned_by"] = "nvidia";
    return element;
  };
  Json expected = {{"object", "list"},
                   {"data",
                    {
                        // "ali" is a catalog id and m2's alias: resolution finds the alias first,
                        // so it carries m2's limits, not those of its own (empty) catalog entry.
                        with_fixed(Json{{"vision", true}}, "ali"),
                        with_fixed(m1, "coder"),
                        with_fixed(m1, "fast"),
                        with_fixed(m1, "m1"),
                        with_fixed(Json{{"vision", true}}, "m2"),
                    }}};
  auto list = list_models_with_limits(registry, catalog);
  EXPECT_TRUE(platform::json_equal(list, expected)) << list.dump(2);
}

// The registry model "m" is not listed, because a catalog with no "data" array lists nothing.
TEST(ListModelsWithLimits, CatalogWithoutDataIsEmpty) {
  const Json registry =
      Json::parse(R"({"models": {"m": {}}, "roles": {"r": {"candidates": ["m"]}}})");
  auto list = list_models_with_limits(registry, Json::parse(R"({"object": "list"})"));
  EXPECT_TRUE(platform::json_equal(list, Json::parse(R"({"object": "list", "data": []})")));
}

// Only object parts of an array "content" whose "type" is "image_url" are counted, with or without
// an "image_url" member. That gives 1 from each user message here. A bare string part, a string
// content and a non-object message are skipped. A "messages" that is not an array, or a missing
// one, counts 0.
TEST(CountImageParts, CountsOnlyImageParts) {
  const Json request = Json::parse(R"({"messages": [
    {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "a"}}, {"type": "text"}]},
    {"role": "user", "content": [{"type": "text"}, "image_url", {"type": "image_url"}]},
    {"role": "assistant", "content": "image_url"},
    "junk"
  ]})");
  EXPECT_EQ(count_image_parts(request), 2u);
  EXPECT_EQ(count_image_parts(Json::parse(R"({"messages": {}})")), 0u);
  EXPECT_EQ(count_image_parts(Json::parse("{}")), 0u);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
