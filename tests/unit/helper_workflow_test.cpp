// Reading the router_delegate tool's workflow argument.
#include "mcp_helper/helper_workflow.hpp"

#include <gtest/gtest.h>

namespace pellorin::mcp_helper {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// The names are matched case-sensitively, and the message lists the accepted names in this order.
// A capitalised name gets this text whether it comes as a string or as a map key.
constexpr const char* kUnknownReview =
    "unknown variant `Review`, expected one of `general`, `review`, `debug`, `plan`, `tests`";

// A workflow is accepted either as a bare string or as a map with one key whose value is null, and
// both forms give the same enumerator.
TEST(ParseHelperWorkflow, Accepted) {
  struct Case {
    const char* value;
    HelperWorkflow expected;
  };
  const Case cases[] = {
      {R"("general")", HelperWorkflow::kGeneral}, {R"("review")", HelperWorkflow::kReview},
      {R"("debug")", HelperWorkflow::kDebug},     {R"("plan")", HelperWorkflow::kPlan},
      {R"("tests")", HelperWorkflow::kTests},     {R"({"review": null})", HelperWorkflow::kReview},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Every input here is valid JSON, so only parse_workflow itself can fail.
    auto workflow = parse_workflow(platform::parse_json(c.value).value());
    ASSERT_TRUE(workflow.has_value()) << workflow.error();
    EXPECT_EQ(*workflow, c.expected);
  }
}

// The error texts are compared exactly. A map with no keys and one with two keys share one
// message, while a map whose single value is not null is refused as not a unit variant.
TEST(ParseHelperWorkflow, Refused) {
  struct Case {
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {R"("Review")", kUnknownReview},
      {R"({"Review": null})", kUnknownReview},
      {R"({"review": 1})", "invalid type: integer `1`, expected unit variant"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"plan": null, "review": null})", "invalid value: map, expected map with a single key"},
      {"7", "invalid type: integer `7`, expected string or map"},
      {R"(["review"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto workflow = parse_workflow(platform::parse_json(c.value).value());
    ASSERT_FALSE(workflow.has_value());
    EXPECT_EQ(workflow.error(), c.message);
  }
}

// The attached value may be null, and that is accepted, but a string is refused. An empty name is
// an unknown variant and is quoted as empty backticks. The one-argument call passes no attached
// value.
TEST(WorkflowFromName, AttachedValueMustBeNull) {
  const Json null_value;
  EXPECT_EQ(workflow_from_name("tests", &null_value), HelperWorkflow::kTests);
  const Json text = "x";
  EXPECT_EQ(workflow_from_name("tests", &text).error(),
            "invalid type: string \"x\", expected unit variant");
  EXPECT_EQ(workflow_from_name("").error(),
            "unknown variant ``, expected one of `general`, `review`, `debug`, `plan`, `tests`");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::mcp_helper
