// Reasoning effort: the list helpers, the range and always-on rules, and the mapping of a
// request's effort onto each kind of model control.
#include "config/reasoning_effort.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// Refusal text for an explicit reasoning-off request on an always-on model;
// check_reasoning_always_on and map_reasoning_effort both return it word for word.
constexpr const char* kAlwaysOn =
    "Selected model requires reasoning and cannot honor an explicit reasoning-off request; the "
    "router will not silently enable thinking.";
// Refusal text when a request asks for none and the model's control cannot express it, as with a
// listed-word model that lacks none, or a numeric map even when the map has a none entry.
constexpr const char* kCannotDisable =
    "Selected model does not support disabling reasoning. Choose a supported effort or another "
    "model; the router will not silently enable thinking.";
// Returned when a numeric effort or a numeric map needs a range and the model has no well-formed
// one: the range must be an object whose min and max are both integer-typed.
constexpr const char* kNoRange = "Selected model does not declare a numeric reasoning effort range";
// Returned for efforts that are neither numbers nor known words, such as extreme, High, null and
// true.
constexpr const char* kUnknownWord =
    "reasoning_effort must be none, minimal, low, medium, high, xhigh, max, ultra, or a configured "
    "thinking toggle";

// list_has_value is true only when the list is a JSON array holding a string element with exactly
// these bytes; numbers, objects, nested arrays and non-array values never match.
TEST(EffortLists, ArrayMembership) {
  struct Case {
    const char* list;
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"[]", "none", false},
      {R"("none")", "none", false},  // not an array
      {"null", "none", false},
      {R"(["none"])", "none", true},
      {R"([1, {"none": true}, "none"])", "none", true},
      {R"([["none"], {"none": true}])", "none", false},  // only string elements count
      {R"(["low", "high"])", "high", true},
      {R"(["low", "high"])", "High", false},  // exact bytes
      {R"(["low", "high"])", "medium", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.text);
    EXPECT_EQ(list_has_value(parse_fixture(c.list), c.text), c.expected);
    // For the none cases, list_has_none must agree with list_has_value, so it behaves as the same
    // lookup with the text fixed to none.
    if (std::string_view(c.text) == "none") {
      EXPECT_EQ(list_has_none(parse_fixture(c.list)), c.expected);
    }
  }
}

// position_of_text gives a zero-based index on kEffortLadder or nullopt; none is not a rung, so a
// disable request never gets a ladder position.
TEST(EffortLists, PositionAndNearestListed) {
  EXPECT_EQ(position_of_text(kEffortLadder, "minimal"), 0u);
  EXPECT_EQ(position_of_text(kEffortLadder, "high"), 3u);
  EXPECT_EQ(position_of_text(kEffortLadder, "ultra"), 6u);
  EXPECT_EQ(position_of_text(kEffortLadder, "none"), std::nullopt);
  EXPECT_EQ(position_of_text({}, "low"), std::nullopt);
  const std::string_view repeated[] = {"a", "b", "a"};
  // With a repeated entry the first occurrence wins, here index 0 rather than 2.
  EXPECT_EQ(position_of_text(repeated, "a"), 0u);

  // find_listed_value starts at the given ladder index and walks upward, returning the first rung
  // the list holds as a string; the number 5 in this list is ignored.
  const Json listed = parse_fixture(R"(["low", 5, "xhigh"])");
  // Index 0 is minimal, which is not listed, so the walk steps up to low; index 1 is low itself.
  EXPECT_EQ(find_listed_value(kEffortLadder, 0, listed), "low");
  EXPECT_EQ(find_listed_value(kEffortLadder, 1, listed), "low");
  // From index 2 the unlisted rungs are skipped until xhigh is reached.
  EXPECT_EQ(find_listed_value(kEffortLadder, 2, listed), "xhigh");
  // Index 5 lies above xhigh with nothing listed beyond it, and the walk never falls back
  // downward; an index past the ladder's end yields nothing as well.
  EXPECT_EQ(find_listed_value(kEffortLadder, 5, listed), std::nullopt);
  EXPECT_EQ(find_listed_value(kEffortLadder, 99, listed), std::nullopt);
  // An empty array, or a value that is not an array, has no rung to find.
  EXPECT_EQ(find_listed_value(kEffortLadder, 0, Json::array()), std::nullopt);
  EXPECT_EQ(find_listed_value(kEffortLadder, 0, Json("low")), std::nullopt);
}

// The bounds are inclusive, so 1 and 8 pass while 0 and 9 fail; 7.0 fails although its value is
// whole, so only integer-typed JSON counts, and strings or negatives get the same range message.
TEST(ReasoningRange, AcceptsOnlyUnsignedIntegersInsideADeclaredRange) {
  struct Case {
    const char* model;
    const char* value;
    const char* error;  // nullptr: accepted
  };
  const char* range_1_8 =
      R"({"provider_limits": {"reasoning_effort_range": {"min": 1, "max": 8}}})";
  const char* outside_1_8 = "Reasoning effort must be an integer from 1 to 8 for selected model";
  // An inverted range is not swapped: the message quotes min and max as configured, and no value
  // can satisfy 9 to 1. A missing range, an array, a string or fractional bound, or a lone min all
  // count as no range.
  const Case cases[] = {
      {range_1_8, "1", nullptr},
      {range_1_8, "8", nullptr},
      {range_1_8, "0", outside_1_8},
      {range_1_8, "9", outside_1_8},
      {range_1_8, "7.5", outside_1_8},
      {range_1_8, "7.0", outside_1_8},
      {range_1_8, "-1", outside_1_8},
      {range_1_8, R"("high")", outside_1_8},
      {R"({"provider_limits": {"reasoning_effort_range": {"min": 9, "max": 1}}})", "5",
       "Reasoning effort must be an integer from 9 to 1 for selected model"},
      {"{}", "5", kNoRange},
      {R"({"provider_limits": {"reasoning_effort_range": [1, 8]}})", "5", kNoRange},
      {R"({"provider_limits": {"reasoning_effort_range": {"min": "1", "max": 8}}})", "5", kNoRange},
      {R"({"provider_limits": {"reasoning_effort_range": {"min": 1.0, "max": 8}}})", "5", kNoRange},
      {R"({"provider_limits": {"reasoning_effort_range": {"min": 1}}})", "5", kNoRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " / " + c.value);
    const auto result =
        parse_reasoning_effort_range(parse_fixture(c.value), parse_fixture(c.model));
    // A null error pointer marks a case that must be accepted; the error text is streamed only to
    // explain a failure.
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// A refusal needs both a boolean true reasoning_always_on on the model and an explicit off in the
// request: reasoning_effort none, or enable_thinking as the boolean false inside
// chat_template_kwargs. String forms of true or false on either side are not honored, and an empty
// request passes.
TEST(ReasoningAlwaysOn, RefusesOnlyAnExplicitReasoningOff) {
  struct Case {
    const char* model;
    const char* request;
    bool refused;
  };
  const char* always_on = R"({"provider_limits": {"reasoning_always_on": true}})";
  const Case cases[] = {
      {always_on, R"({"reasoning_effort": "none"})", true},
      {always_on, R"({"chat_template_kwargs": {"enable_thinking": false}})", true},
      {always_on, R"({"reasoning_effort": "high"})", false},
      {always_on, R"({"chat_template_kwargs": {"enable_thinking": "false"}})", false},
      {always_on, R"({"chat_template_kwargs": {"enable_thinking": true}})", false},
      {always_on, "{}", false},
      {R"({"provider_limits": {"reasoning_always_on": "true"}})", R"({"reasoning_effort": "none"})",
       false},
      {"{}", R"({"reasoning_effort": "none"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " / " + c.request);
    const auto result = check_reasoning_always_on(parse_fixture(c.request), parse_fixture(c.model));
    // Success is an empty expected value; each refusal must carry exactly kAlwaysOn.
    EXPECT_EQ(result.has_value(), !c.refused);
    if (!result) {
      EXPECT_EQ(result.error(), kAlwaysOn);
    }
  }
}

// One mapped request: the decision's three texts and the request as it goes upstream.
struct MapCase {
  // Case label, shown by SCOPED_TRACE when a case fails.
  const char* name;
  const char* model;
  const char* request;
  // The request's effort rendered as text, so the number 7 appears as "7".
  const char* requested;
  // The value actually applied, or not-configurable when the control is removed; for a mapped word
  // it is the number as text, and for a toggle it is thinking or none.
  const char* effective;
  // Compared against reasoning_policy_name of the decision's policy.
  const char* policy;
  // The whole request after map_reasoning_effort has edited it in place, compared with json_equal.
  const char* shaped;
};

// A listed-word model with gaps: medium, minimal, xhigh and ultra have to be moved to low or high.
constexpr const char* kLowHigh = R"({"provider_limits": {"reasoning_efforts": ["low", "high"]}})";
// A toggle model: the flag plus thinking in the list turn efforts into enable_thinking inside
// chat_template_kwargs.
constexpr const char* kToggle =
    R"({"provider_limits": {"reasoning_efforts": ["thinking", "none"],
        "reasoning_template_toggle": true}})";
// The local-llama connection profile makes a toggle model even without reasoning_template_toggle.
constexpr const char* kLocalLlama =
    R"({"connection_profile": "local-llama", "provider_limits": {"reasoning_efforts": ["thinking"]}})";
// The map's values replace the word and must still lie inside the range; the none entry is never
// used, since a map cannot disable reasoning.
constexpr const char* kMapped =
    R"({"provider_limits": {"reasoning_effort_map": {"low": 1024, "high": 8192, "none": 0},
        "reasoning_effort_range": {"min": 0, "max": 16384}}})";

// A reasoning false model removes word efforts such as high and even none, but keeps a numeric one
// under range checking; with no list the provider receives the word unchanged; on a toggle model
// words such as low, high and ultra become enable_thinking true and none becomes false, replacing
// reasoning_effort; otherwise an unlisted word moves up to the nearest listed rung, or down to the
// strongest listed one when nothing lies above.
TEST(MapReasoningEffort, EachPolicy) {
  const MapCase cases[] = {
      {"number inside the range",
       R"({"provider_limits": {"reasoning_effort_range": {"min": 1, "max": 8}}})",
       R"({"reasoning_effort": 7})", "7", "7", "exact-numeric", R"({"reasoning_effort": 7})"},
      {"numeric on a model without reasoning is still range-tested, not removed",
       R"({"reasoning": false, "provider_limits": {"reasoning_effort_range": {"min": 0, "max": 4}}})",
       R"({"reasoning_effort": 4})", "4", "4", "exact-numeric", R"({"reasoning_effort": 4})"},
      {"mapped high", kMapped, R"({"reasoning_effort": "high", "model": "m"})", "high", "8192",
       "configured-numeric-map", R"({"reasoning_effort": 8192, "model": "m"})"},
      {"mapped low", kMapped, R"({"reasoning_effort": "low"})", "low", "1024",
       "configured-numeric-map", R"({"reasoning_effort": 1024})"},
      {"reasoning false removes a word", R"({"reasoning": false})",
       R"({"reasoning_effort": "high"})", "high", "not-configurable", "unsupported-control-omitted",
       "{}"},
      {"reasoning false removes none too",
       R"({"reasoning": false, "provider_limits": {"reasoning_efforts": ["low"]}})",
       R"({"reasoning_effort": "none"})", "none", "not-configurable", "unsupported-control-omitted",
       "{}"},
      {"an empty list counts as no control", R"({"provider_limits": {"reasoning_efforts": []}})",
       R"({"reasoning_effort": "medium", "top_p": 1})", "medium", "not-configurable",
       "unsupported-control-omitted", R"({"top_p": 1})"},
      {"no list: the provider judges", R"({"reasoning": true})", R"({"reasoning_effort": "xhigh"})",
       "xhigh", "xhigh", "provider-validated", R"({"reasoning_effort": "xhigh"})"},
      {"no list: thinking passes too", "{}", R"({"reasoning_effort": "thinking"})", "thinking",
       "thinking", "provider-validated", R"({"reasoning_effort": "thinking"})"},
      {"toggle on from a level", kToggle, R"({"reasoning_effort": "high"})", "high", "thinking",
       "template-toggle", R"({"chat_template_kwargs": {"enable_thinking": true}})"},
      {"toggle off", kToggle, R"({"reasoning_effort": "none"})", "none", "none", "template-toggle",
       R"({"chat_template_kwargs": {"enable_thinking": false}})"},
      {"toggle keeps other template arguments", kToggle,
       R"({"reasoning_effort": "ultra", "chat_template_kwargs": {"x": 1, "enable_thinking": false}})",
       "ultra", "thinking", "template-toggle",
       R"({"chat_template_kwargs": {"x": 1, "enable_thinking": true}})"},
      {"local-llama profile is a toggle model", kLocalLlama, R"({"reasoning_effort": "low"})",
       "low", "thinking", "template-toggle",
       R"({"chat_template_kwargs": {"enable_thinking": true}})"},
      {"a toggle model without thinking listed maps by level",
       R"({"provider_limits": {"reasoning_efforts": ["low", "high"], "reasoning_template_toggle": true}})",
       R"({"reasoning_effort": "medium"})", "medium", "high", "supported-ceiling",
       R"({"reasoning_effort": "high"})"},
      {"listed word", kLowHigh, R"({"reasoning_effort": "low"})", "low", "low", "exact",
       R"({"reasoning_effort": "low"})"},
      {"without the toggle flag thinking is just a listed word",
       R"({"provider_limits": {"reasoning_efforts": ["thinking", "none"]}})",
       R"({"reasoning_effort": "thinking"})", "thinking", "thinking", "exact",
       R"({"reasoning_effort": "thinking"})"},
      {"without the toggle flag none is just a listed word",
       R"({"connection_profile": "nvidia", "provider_limits": {"reasoning_efforts": ["thinking", "none"]}})",
       R"({"reasoning_effort": "none"})", "none", "none", "exact",
       R"({"reasoning_effort": "none"})"},
      {"up to the nearest listed level", kLowHigh, R"({"reasoning_effort": "medium"})", "medium",
       "high", "supported-ceiling", R"({"reasoning_effort": "high"})"},
      {"minimal goes up to low", kLowHigh, R"({"reasoning_effort": "minimal"})", "minimal", "low",
       "supported-ceiling", R"({"reasoning_effort": "low"})"},
      {"nothing listed above: the strongest listed", kLowHigh, R"({"reasoning_effort": "xhigh"})",
       "xhigh", "high", "supported-ceiling", R"({"reasoning_effort": "high"})"},
      {"ultra down to the strongest listed", kLowHigh, R"({"reasoning_effort": "ultra"})", "ultra",
       "high", "supported-ceiling", R"({"reasoning_effort": "high"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // request is mutable because map_reasoning_effort rewrites it in place.
    Json request = parse_fixture(c.request);
    const auto result = map_reasoning_effort(request, parse_fixture(c.model));
    ASSERT_TRUE(result.has_value()) << result.error();
    // The outer expected holds success; the inner optional holds the decision, which each case
    // here must produce because each request names an effort.
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->requested, c.requested);
    EXPECT_EQ((*result)->effective, c.effective);
    EXPECT_EQ(reasoning_policy_name((*result)->policy), c.policy);
    // Also checks that the rewrite kept unrelated members such as model and top_p.
    EXPECT_TRUE(platform::json_equal(request, parse_fixture(c.shaped))) << request.dump();
  }
}

// Each of the seven ReasoningPolicy values has its own name, the same texts MapCase.policy uses.
TEST(ReasoningPolicy, EveryPolicyHasItsHeaderWord) {
  const std::pair<ReasoningPolicy, std::string_view> policies[] = {
      {ReasoningPolicy::kExactNumeric, "exact-numeric"},
      {ReasoningPolicy::kConfiguredNumericMap, "configured-numeric-map"},
      {ReasoningPolicy::kUnsupportedControlOmitted, "unsupported-control-omitted"},
      {ReasoningPolicy::kProviderValidated, "provider-validated"},
      {ReasoningPolicy::kTemplateToggle, "template-toggle"},
      {ReasoningPolicy::kExact, "exact"},
      {ReasoningPolicy::kSupportedCeiling, "supported-ceiling"},
  };
  for (const auto& [policy, word] : policies) EXPECT_EQ(reasoning_policy_name(policy), word);
}

// Without reasoning_effort the call succeeds with no decision and changes nothing, even on a
// toggle model whose chat_template_kwargs could otherwise be rewritten.
TEST(MapReasoningEffort, NoEffortGivesNoDecision) {
  for (const char* model : {kLowHigh, kToggle, kMapped, R"({"reasoning": false})"}) {
    SCOPED_TRACE(model);
    Json request = parse_fixture(R"({"messages": [], "chat_template_kwargs": {"a": 1}})");
    const Json before = request;
    const auto result = map_reasoning_effort(request, parse_fixture(model));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(platform::json_equal(request, before));
  }
  // A request that is not an object counts as carrying no effort rather than as an error, even
  // though it holds the key's text as an element.
  Json not_object = parse_fixture(R"(["reasoning_effort"])");
  const auto result = map_reasoning_effort(not_object, parse_fixture(kLowHigh));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

// Each refusal happens before any edit, so the request after the call must equal its copy from
// before.
TEST(MapReasoningEffort, RefusalsLeaveTheRequestUnchanged) {
  struct Case {
    const char* name;
    const char* model;
    const char* request;
    const char* error;
  };
  const char* range_1_8 =
      R"({"provider_limits": {"reasoning_effort_range": {"min": 1, "max": 8}}})";
  const char* outside_1_8 = "Reasoning effort must be an integer from 1 to 8 for selected model";
  // The cases show rule priority: the always-on check wins over a listed none and fires with no
  // effort at all, type checks on the effort run even on a reasoning false model, a toggle model
  // with only thinking listed cannot turn thinking off, and a toggle refuses chat_template_kwargs
  // that is null or a string.
  const Case cases[] = {
      {"always-on model asked for none",
       R"({"provider_limits": {"reasoning_always_on": true, "reasoning_efforts": ["none", "high"]}})",
       R"({"reasoning_effort": "none"})", kAlwaysOn},
      {"always-on model, thinking off without an effort",
       R"({"provider_limits": {"reasoning_always_on": true}})",
       R"({"chat_template_kwargs": {"enable_thinking": false}})", kAlwaysOn},
      {"number above the range", range_1_8, R"({"reasoning_effort": 9})", outside_1_8},
      {"fraction", range_1_8, R"({"reasoning_effort": 7.5})", outside_1_8},
      {"negative", range_1_8, R"({"reasoning_effort": -1})", outside_1_8},
      {"inverted range refuses everything",
       R"({"provider_limits": {"reasoning_effort_range": {"min": 9, "max": 1}}})",
       R"({"reasoning_effort": 5})",
       "Reasoning effort must be an integer from 9 to 1 for selected model"},
      {"number without a range", kLowHigh, R"({"reasoning_effort": 3})", kNoRange},
      {"unknown word", "{}", R"({"reasoning_effort": "extreme"})", kUnknownWord},
      {"words are case-sensitive", "{}", R"({"reasoning_effort": "High"})", kUnknownWord},
      {"null", "{}", R"({"reasoning_effort": null})", kUnknownWord},
      {"boolean", R"({"reasoning": false})", R"({"reasoning_effort": true})", kUnknownWord},
      {"a map never disables reasoning, even with a none entry", kMapped,
       R"({"reasoning_effort": "none"})", kCannotDisable},
      {"word missing from the map", kMapped, R"({"reasoning_effort": "medium"})",
       "Selected model has no configured numeric mapping for this reasoning effort"},
      {"a map needs a range", R"({"provider_limits": {"reasoning_effort_map": {"high": 10}}})",
       R"({"reasoning_effort": "high"})", kNoRange},
      {"mapped value outside the range",
       R"({"provider_limits": {"reasoning_effort_map": {"high": 99},
           "reasoning_effort_range": {"min": 0, "max": 10}}})",
       R"({"reasoning_effort": "high"})",
       "Reasoning effort must be an integer from 0 to 10 for selected model"},
      {"toggle model that cannot switch thinking off",
       R"({"provider_limits": {"reasoning_efforts": ["thinking"], "reasoning_template_toggle": true}})",
       R"({"reasoning_effort": "none"})",
       "Selected model requires thinking; it cannot honor reasoning_effort=none. Choose a "
       "supported "
       "effort or another model."},
      {"toggle with null template arguments", kToggle,
       R"({"reasoning_effort": "high", "chat_template_kwargs": null})",
       "chat_template_kwargs must be an object"},
      {"toggle with string template arguments", kToggle,
       R"({"reasoning_effort": "high", "chat_template_kwargs": "x"})",
       "chat_template_kwargs must be an object"},
      {"disabling reasoning on a model that cannot", kLowHigh, R"({"reasoning_effort": "none"})",
       kCannotDisable},
      {"thinking on a model with named efforts", kLowHigh, R"({"reasoning_effort": "thinking"})",
       "Selected model does not support a thinking toggle; choose its named reasoning effort"},
      {"no ladder level listed",
       R"({"provider_limits": {"reasoning_efforts": ["thinking", "none"]}})",
       R"({"reasoning_effort": "high"})",
       "Selected model has no compatible positive reasoning effort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = parse_fixture(c.request);
    const Json before = request;
    const auto result = map_reasoning_effort(request, parse_fixture(c.model));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(platform::json_equal(request, before)) << request.dump();
  }
}

// strongest_reasoning_effort ranks listed strings by ladder position, so array order and
// non-string elements do not matter; an empty list or one with no ladder word gives nullopt.
TEST(StrongestReasoningEffort, LadderDecidesNotArrayOrder) {
  EXPECT_EQ(config::strongest_reasoning_effort(std::nullopt, Json::parse(R"(["low","high",7])")),
            "high");
  EXPECT_EQ(
      config::strongest_reasoning_effort(std::nullopt, Json::parse(R"(["max","minimal","ultra"])")),
      "ultra");
  EXPECT_EQ(config::strongest_reasoning_effort(std::nullopt, Json::parse("[]")), std::nullopt);
  EXPECT_EQ(config::strongest_reasoning_effort(std::nullopt, Json::parse(R"(["turbo"])")),
            std::nullopt);
  // A value passed as the first argument is returned over the list, even when the list holds a
  // stronger rung.
  EXPECT_EQ(config::strongest_reasoning_effort("low", Json::parse(R"(["high"])")), "low");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
