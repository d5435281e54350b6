// The limit checks: each refusal with its exact text, the order in which they are tried, and the
// requests that must still pass.
#include "config/limit_checks.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// Runs tables of model entries and requests through check_model_limits, each row naming the exact
// refusal text it expects or nullptr for acceptance. The run helper parses both fixtures, makes
// the call, compares the outcome and then confirms the request tree is unchanged, so the check may
// only read its input. The four groups cover output budgets, reasoning effort, image limits, and
// the order in which refusals fire when a request breaks several rules at once.
constexpr const char* kNotPositive = "Output budget must be a positive integer";
constexpr const char* kTooLarge = "Output budget exceeds documented model limit";
constexpr const char* kUnsupported = "Unsupported reasoning effort for selected model";
// The long refusals are compared whole, so any change of wording in the check must be made here
// too.
constexpr const char* kTextOnly =
    "Selected model cannot read user-supplied images. Retrying the same conversation will not fix "
    "this. Use a vision-capable model or replace the image with an OCR/text description; the "
    "router has not analyzed the image.";
constexpr const char* kAlwaysOn =
    "Selected model requires reasoning and cannot honor an explicit reasoning-off request; the "
    "router will not silently enable thinking.";

// Model entry whose output limit of 100 is the boundary for the budget rows: 100 passes and 101 is
// too large.
constexpr const char* kOutput100 = R"({"provider_limits": {"output_tokens": 100}})";
// One user message with a text part and one image_url part, so it carries exactly one image for
// the vision and count rows.
constexpr const char* kOneImage =
    R"({"messages": [{"role": "user", "content": [{"type": "text", "text": "look"},
        {"type": "image_url", "image_url": {"url": "data:x"}}]}]})";

struct Case {
  const char* name;
  const char* model;
  const char* request;
  const char* error;  // nullptr: accepted
};

// Shared driver for every table; the copy taken before the call lets the last line show that the
// check left its input alone.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  const Json request = parse_fixture(c.request);
  const Json before = request;
  // The result holds either a value or an error text, read through has_value and error().
  const auto result = check_model_limits(request, parse_fixture(c.model));
  if (c.error == nullptr) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    // ASSERT leaves run at once, so error() is only read on a result that holds one.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // Runs on both paths: accepted and refused requests alike must still equal their copy.
  EXPECT_TRUE(platform::json_equal(request, before));
}

// Only a positive JSON integer is a budget, so zero, null, -5, 10.5, 10.0 and the string "10" are
// all refused. The limit is inclusive, max_tokens is judged before max_completion_tokens, and a
// model without an integer output_tokens sets no ceiling (even the largest unsigned 64-bit value
// passes) but still needs a positive budget.
TEST(CheckModelLimits, OutputBudgets) {
  const Case cases[] = {
      {"zero", kOutput100, R"({"max_tokens": 0})", kNotPositive},
      {"null", kOutput100, R"({"max_tokens": null})", kNotPositive},
      {"negative", kOutput100, R"({"max_tokens": -5})", kNotPositive},
      {"fraction", kOutput100, R"({"max_tokens": 10.5})", kNotPositive},
      {"integral float", kOutput100, R"({"max_tokens": 10.0})", kNotPositive},
      {"string", kOutput100, R"({"max_tokens": "10"})", kNotPositive},
      {"equal to the limit", kOutput100, R"({"max_tokens": 100})", nullptr},
      {"one above the limit", kOutput100, R"({"max_tokens": 101})", kTooLarge},
      {"completion budget above the limit", kOutput100, R"({"max_completion_tokens": 101})",
       kTooLarge},
      {"second budget refused", kOutput100, R"({"max_tokens": 100, "max_completion_tokens": 0})",
       kNotPositive},
      {"first budget is tested first", kOutput100,
       R"({"max_tokens": 101, "max_completion_tokens": 0})", kTooLarge},
      {"no declared limit", "{}", R"({"max_tokens": 18446744073709551615})", nullptr},
      {"a non-integer limit is no limit", R"({"provider_limits": {"output_tokens": "100"}})",
       R"({"max_tokens": 5000})", nullptr},
      {"no limit still needs a positive budget", "{}", R"({"max_completion_tokens": 0})",
       kNotPositive},
  };
  for (const auto& c : cases) run(c);
}

// A declared range takes over from the word list: with 0 to 10, "high" is refused although listed,
// 10 passes and 11 fails. A range with a bad bound such as min -1 counts as none and refuses words
// as well. Without a range, numbers are refused. Words must match a listed entry exactly by JSON
// value, so null matches only null, and a missing or non-array list accepts any value.
TEST(CheckModelLimits, ReasoningEffort) {
  // The bounds 0 and 10 reappear inside the expected refusal, so the range is echoed into the
  // message.
  const char* range_0_10 =
      R"({"provider_limits": {"reasoning_effort_range": {"min": 0, "max": 10},
          "reasoning_efforts": ["high"]}})";
  const Case cases[] = {
      {"a word against a declared range", range_0_10, R"({"reasoning_effort": "high"})",
       "Reasoning effort must be an integer from 0 to 10 for selected model"},
      {"a number inside the range", range_0_10, R"({"reasoning_effort": 10})", nullptr},
      {"a number outside the range", range_0_10, R"({"reasoning_effort": 11})",
       "Reasoning effort must be an integer from 0 to 10 for selected model"},
      {"a number without a range", R"({"provider_limits": {"reasoning_efforts": ["low"]}})",
       R"({"reasoning_effort": 3})",
       "Selected model does not declare a numeric reasoning effort range"},
      {"a range object with bad bounds judges words too",
       R"({"provider_limits": {"reasoning_effort_range": {"min": -1, "max": 10}}})",
       R"({"reasoning_effort": "low"})",
       "Selected model does not declare a numeric reasoning effort range"},
      {"unlisted word", R"({"provider_limits": {"reasoning_efforts": ["low"]}})",
       R"({"reasoning_effort": "high"})", kUnsupported},
      {"empty list", R"({"provider_limits": {"reasoning_efforts": []}})",
       R"({"reasoning_effort": "high"})", kUnsupported},
      {"listed word", R"({"provider_limits": {"reasoning_efforts": ["low", "high"]}})",
       R"({"reasoning_effort": "high"})", nullptr},
      {"a listed value of another kind does not match",
       R"({"provider_limits": {"reasoning_efforts": ["low", null]}})",
       R"({"reasoning_effort": "null"})", kUnsupported},
      {"null matches a listed null", R"({"provider_limits": {"reasoning_efforts": ["low", null]}})",
       R"({"reasoning_effort": null})", nullptr},
      {"no list accepts anything", "{}", R"({"reasoning_effort": "whatever"})", nullptr},
      {"a non-array list accepts anything", R"({"provider_limits": {"reasoning_efforts": "low"}})",
       R"({"reasoning_effort": "high"})", nullptr},
  };
  for (const auto& c : cases) run(c);
}

// Images are counted in messages of any role, each image_url part once. A model whose vision is
// false refuses any image, while a missing vision key refuses none. The per-request limit is
// inclusive, a limit of 0 refuses a single image, and the text-only refusal is tried before the
// count.
TEST(CheckModelLimits, Images) {
  // A tool message whose content is only text, with no image_url part, so a text-only model
  // accepts it.
  const char* tool_text_only =
      R"({"messages": [{"role": "tool", "content": "caption\n[Router: ...]\n"}]})";
  // Three images spread over two user messages and one tool message; the assistant text and the
  // bare string part add nothing to the count.
  const char* three_images =
      R"({"messages": [
          {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "a"}}]},
          {"role": "assistant", "content": "seen"},
          {"role": "tool", "content": [{"type": "image_url", "image_url": {"url": "b"}}]},
          {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "c"}}, "x"]}]})";
  const Case cases[] = {
      {"text-only model with a user image", R"({"vision": false})", kOneImage, kTextOnly},
      {"text-only model with images already replaced", R"({"vision": false})", tool_text_only,
       nullptr},
      {"text-only model without images", R"({"vision": false})", R"({"messages": []})", nullptr},
      {"vision absent", "{}", kOneImage, nullptr},
      {"limit 0 refuses one image", R"({"provider_limits": {"images_per_request": 0}})", kOneImage,
       "Image count 1 exceeds model limit 0. This count includes retained conversation images, not "
       "only the latest attachment. Enable automatic image-history management, or start a fresh "
       "chat with a text checkpoint and only the needed images."},
      {"limit 0 and no images", R"({"provider_limits": {"images_per_request": 0}})",
       R"({"messages": [{"role": "user", "content": "hi"}]})", nullptr},
      {"images of every role count", R"({"provider_limits": {"images_per_request": 2}})",
       three_images,
       "Image count 3 exceeds model limit 2. This count includes retained conversation images, not "
       "only the latest attachment. Enable automatic image-history management, or start a fresh "
       "chat with a text checkpoint and only the needed images."},
      {"count equal to the limit", R"({"provider_limits": {"images_per_request": 3}})",
       three_images, nullptr},
      {"text-only is tested before the count",
       R"({"vision": false, "provider_limits": {"images_per_request": 0}})", kOneImage, kTextOnly},
  };
  for (const auto& c : cases) run(c);
}

// With several rules broken, always-on reasoning is refused first, then budgets, then effort, then
// images. Always-on is set off both by reasoning_effort "none" and by enable_thinking false under
// chat_template_kwargs. A request that is not an object, and a null model entry, pass unchecked.
TEST(CheckModelLimits, OrderAndPassThrough) {
  const Case cases[] = {
      {"always-on first",
       R"({"provider_limits": {"reasoning_always_on": true, "output_tokens": 1}})",
       R"({"reasoning_effort": "none", "max_tokens": 0})", kAlwaysOn},
      {"always-on through the template switch",
       R"({"provider_limits": {"reasoning_always_on": true}})",
       R"({"chat_template_kwargs": {"enable_thinking": false}})", kAlwaysOn},
      {"budget before effort",
       R"({"provider_limits": {"output_tokens": 10, "reasoning_efforts": ["low"]}})",
       R"({"max_tokens": 11, "reasoning_effort": "high"})", kTooLarge},
      {"effort before images",
       R"({"vision": false, "provider_limits": {"reasoning_efforts": ["low"]}})",
       R"({"reasoning_effort": "high", "messages": [{"role": "user",
           "content": [{"type": "image_url", "image_url": {"url": "a"}}]}]})",
       kUnsupported},
      {"not an object", R"({"provider_limits": {"output_tokens": 1}})", R"([{"max_tokens": 0}])",
       nullptr},
      {"model without limits accepts positive budgets, any effort and images", "{}",
       R"({"max_tokens": 99999, "max_completion_tokens": 5, "reasoning_effort": "ultra",
           "messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "a"}},
           {"type": "image_url", "image_url": {"url": "b"}}]}]})",
       nullptr},
      {"model entry that is not an object", "null", R"({"max_tokens": 5})", nullptr},
  };
  for (const auto& c : cases) run(c);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
