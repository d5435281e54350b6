// Projection of a model's configured defaults into native Messages and Responses bodies.
#include "config/native_options.hpp"

#include <gtest/gtest.h>

#include "config/model_options.hpp"

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// Calling value() assumes that every literal in the tables parses, including the expected bodies.
Json parse(const char* text) { return platform::parse_json(text).value(); }

// Each options document is projected twice, once into the Messages form and once into the
// Responses form.
struct ProjectionCase {
  const char* name;
  const char* options;
  const char* messages;   // expected in the Messages form, or the error text
  const char* responses;  // expected in the Responses form, or the error text
};

constexpr const char* kBudgetConflict = "Conflicting configured native output budgets";
constexpr const char* kStopRefused =
    "Configured stop sequences are unsupported by native Responses";

// An expected text that starts with '{' is read as the projected body; any other text is the exact
// error. For this reason, error strings in the table must never start with a brace.
void expect_projection(const Json& options, bool responses_form, const char* expected) {
  auto result = apply_native_request_options(options, responses_form);
  if (expected[0] == '{') {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(platform::json_equal(*result, parse(expected))) << result->dump();
  } else {
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_EQ(result.error(), expected);
  }
}

// Worked rows: max_completion_tokens 77 on its own becomes max_tokens 77 for Messages and
// max_output_tokens 77 for Responses. reasoning_effort "none" becomes thinking disabled for
// Messages, while other effort values go to output_config.effort unchanged. Responses nests every
// effort value under reasoning. stop becomes stop_sequences for Messages but is refused for
// Responses. Empty options, null options and array options all project to {}.
TEST(ApplyNativeRequestOptions, Table) {
  const ProjectionCase cases[] = {
      {"budget and temperature", R"({"max_tokens": 4096, "temperature": 0.3})",
       R"({"max_tokens": 4096, "temperature": 0.3})",
       R"({"max_output_tokens": 4096, "temperature": 0.3})"},
      {"completion budget alone", R"({"max_completion_tokens": 77})", R"({"max_tokens": 77})",
       R"({"max_output_tokens": 77})"},
      {"equal budgets give one member", R"({"max_completion_tokens": 1000, "max_tokens": 1000})",
       R"({"max_tokens": 1000})", R"({"max_output_tokens": 1000})"},
      {"different budgets conflict", R"({"max_completion_tokens": 1000, "max_tokens": 2000})",
       kBudgetConflict, kBudgetConflict},
      // 1000 and 1000.0 are different values to the router.
      {"budget kinds must match too", R"({"max_completion_tokens": 1000, "max_tokens": 1000.0})",
       kBudgetConflict, kBudgetConflict},
      {"reasoning none", R"({"reasoning_effort": "none"})", R"({"thinking": {"type": "disabled"}})",
       R"({"reasoning": {"effort": "none"}})"},
      {"reasoning high", R"({"reasoning_effort": "high"})",
       R"({"output_config": {"effort": "high"}})", R"({"reasoning": {"effort": "high"}})"},
      {"reasoning copied without conversion", R"({"reasoning_effort": 3})",
       R"({"output_config": {"effort": 3}})", R"({"reasoning": {"effort": 3}})"},
      {"stop sequences", R"({"stop": ["END"]})", R"({"stop_sequences": ["END"]})", kStopRefused},
      {"top_p copied", R"({"top_p": "odd"})", R"({"top_p": "odd"})", R"({"top_p": "odd"})"},
      {"template kwargs refused",
       R"({"chat_template_kwargs": {"thinking": true}, "temperature": 1})",
       "Configured default chat_template_kwargs cannot be projected into the selected native "
       "protocol",
       "Configured default chat_template_kwargs cannot be projected into the selected native "
       "protocol"},
      // Members are visited in byte order, so the earlier refusal is the one reported.
      {"first failing member wins", R"({"top_k": 40, "stop": ["x"]})",
       "Configured default top_k cannot be projected into the selected native protocol",
       kStopRefused},
      {"empty options", "{}", "{}", "{}"},
      {"options that are not an object", "null", "{}", "{}"},
      {"array options", "[1]", "{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json options = parse(c.options);
    {
      SCOPED_TRACE("Messages form");
      // false selects the Messages form; the call at the next block passes true for the Responses
      // form.
      expect_projection(options, false, c.messages);
    }
    {
      SCOPED_TRACE("Responses form");
      expect_projection(options, true, c.responses);
    }
  }
}

// The defaults project to max_tokens 4096, output_config {effort high} and temperature 0.3. After
// the merge, the client's max_tokens 100 and its whole output_config survive, so effort is not
// added inside the client's object. Only temperature, which the client left out, comes from the
// defaults.
TEST(ApplyNativeRequestOptions, ClientBodyWinsAfterMerge) {
  auto defaults = apply_native_request_options(
      parse(R"({"max_tokens": 4096, "reasoning_effort": "high", "temperature": 0.3})"), false);
  ASSERT_TRUE(defaults.has_value());
  const Json body = parse(R"({"max_tokens": 100, "output_config": {"format": "x"}})");
  const Json merged = merge_model_options(body, *defaults);
  EXPECT_TRUE(platform::json_equal(
      merged,
      parse(R"({"max_tokens": 100, "output_config": {"format": "x"}, "temperature": 0.3})")))
      << merged.dump();
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
