// The helper's tools/call handler: argument decoding, the delegated chat body and its texts, and
// what each tool sends into the router.
#include <gtest/gtest.h>

#include <string>

#include "mcp_helper/tool_call.hpp"
#include "support/mcp_router.hpp"

namespace pellorin::mcp_helper {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::McpRouterStub;

// The exact refusal for an argument key the parser does not know; it names the seven keys
// router_delegate accepts, in this order, and both the parser test and the tool-call test compare
// against it so the two report the same text.
constexpr const char* kUnknownTemperature =
    "unknown field `temperature`, expected one of `model`, `task`, `workflow`, `context`, "
    "`max_tokens`, `reasoning_effort`, `connection_profile`";

// value() unwraps the parse result, so a malformed fixture throws out of the test instead of
// quietly yielding an empty Json.
Json parse(std::string_view text) { return platform::parse_json(text).value(); }

// Length, first word and last word of a fixed text.
void expect_text(std::string_view text, std::size_t length, std::string_view first,
                 std::string_view last) {
  EXPECT_EQ(text.size(), length);
  // The streamed text shows the first 40 characters, so a failed prefix check prints what the text
  // really begins with; the next line prints the last 40 for the suffix check.
  EXPECT_TRUE(text.starts_with(first)) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with(last)) << text.substr(text.size() - 40);
}

// Each of the four named workflows adds a text that starts with "Workflow: <name>." and ends with
// " locally.", while kGeneral adds none; the exact lengths pin the wording, so any edit to a text
// fails here.
TEST(DelegationTexts, LengthsAndEnds) {
  expect_text(kDelegationSystemText, 449, "You ", " evaluate.");
  expect_text(workflow_text(HelperWorkflow::kReview), 654, "Workflow: review.", " locally.");
  expect_text(workflow_text(HelperWorkflow::kDebug), 588, "Workflow: debug.", " locally.");
  expect_text(workflow_text(HelperWorkflow::kPlan), 612, "Workflow: plan.", " locally.");
  expect_text(workflow_text(HelperWorkflow::kTests), 614, "Workflow: tests.", " locally.");
  EXPECT_TRUE(workflow_text(HelperWorkflow::kGeneral).empty());
}

TEST(ParseDelegateArgs, Accepted) {
  // One object holding every accepted key: spaces around the model are kept as written, an empty
  // context stays an empty string rather than absent, 4294967295 (the largest u32) is accepted,
  // and a null reasoning_effort reads as absent.
  auto args = parse_delegate_args(
      parse(R"({"model":" m ","task":"t","workflow":"plan","context":"","max_tokens":4294967295,)"
            R"("reasoning_effort":null,"connection_profile":"p"})"));
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->model, " m ");
  EXPECT_EQ(args->workflow, HelperWorkflow::kPlan);
  EXPECT_EQ(args->context, "");
  EXPECT_EQ(args->max_tokens, 4294967295u);
  EXPECT_FALSE(args->reasoning_effort);
  EXPECT_EQ(args->connection_profile, "p");

  // With only the two required keys, max_tokens defaults to 4096, workflow to kGeneral, and
  // context stays nullopt, not an empty string.
  auto defaults = parse_delegate_args(parse(R"({"task":"t","model":"m"})"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->max_tokens, 4096u);
  EXPECT_EQ(defaults->workflow, HelperWorkflow::kGeneral);
  EXPECT_FALSE(defaults->context);
}

// Arguments built in code rather than parsed hold a non-negative integer as signed.
TEST(ParseDelegateArgs, MaxTokensStoredSigned) {
  // A Json built in code from std::int64_t passes the same u32 range check as parsed text: 7 is
  // accepted, while 0 and 4294967296 (one past the u32 maximum) are refused with the integer
  // echoed in the message.
  auto args =
      parse_delegate_args(Json{{"model", "m"}, {"task", "t"}, {"max_tokens", std::int64_t{7}}});
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->max_tokens, 7u);
  for (const std::int64_t number : {std::int64_t{0}, std::int64_t{4294967296}}) {
    auto refused = parse_delegate_args(Json{{"model", "m"}, {"task", "t"}, {"max_tokens", number}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "invalid value: integer `" + std::to_string(number) + "`, expected a nonzero u32");
  }
}

// Every fixture is parsed first and the whole error text is compared, so any change to the
// reader's wording fails a case.
TEST(ParseDelegateArgs, RefusedWithTheReadersMessage) {
  struct Case {
    const char* arguments;
    const char* message;
  };
  // Numbers are sorted by kind before range: 1.5 and 1e3 are floating point (1e3 printed as
  // 1000.0) and refused as a type, while 0, -1 and 4294967296 are integers refused as values; a
  // null max_tokens or workflow is a type fault, not a request for the default.
  const Case cases[] = {
      {R"({"model":"m","task":"t","temperature":1})", kUnknownTemperature},
      {R"({"task":"t"})", "missing field `model`"},
      {"{}", "missing field `model`"},
      {R"({"model":"m"})", "missing field `task`"},
      {R"({"model":null,"task":"t"})", "invalid type: null, expected a string"},
      {R"({"model":"m","task":"t","max_tokens":0})",
       "invalid value: integer `0`, expected a nonzero u32"},
      {R"({"model":"m","task":"t","max_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected a nonzero u32"},
      {R"({"model":"m","task":"t","max_tokens":-1})",
       "invalid value: integer `-1`, expected a nonzero u32"},
      {R"({"model":"m","task":"t","max_tokens":null})",
       "invalid type: null, expected a nonzero u32"},
      {R"({"model":"m","task":"t","max_tokens":1.5})",
       "invalid type: floating point `1.5`, expected a nonzero u32"},
      {R"({"model":"m","task":"t","max_tokens":1e3})",
       "invalid type: floating point `1000.0`, expected a nonzero u32"},
      {R"({"model":"m","task":"t","workflow":null})", "invalid type: null, expected string or map"},
      // Members are read in key order: "context" comes before the missing model is noticed.
      {R"({"context":7,"task":"t"})", "invalid type: integer `7`, expected a string"},
      {R"({"connection_profile":1,"zz":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto args = parse_delegate_args(parse(c.arguments));
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(), c.message);
  }
}

// parse_models_args takes only connection_profile: a spaced value is kept as written, null reads
// as absent, and any other key, even one router_delegate accepts, is refused.
TEST(ParseModelsArgs, ProfileOnly) {
  EXPECT_EQ(parse_models_args(parse(R"({"connection_profile":" x "})"))->connection_profile, " x ");
  EXPECT_FALSE(parse_models_args(parse(R"({"connection_profile":null})"))->connection_profile);
  EXPECT_EQ(parse_models_args(parse(R"({"model":"m"})")).error(),
            "unknown field `model`, expected `connection_profile`");
}

TEST(BuildDelegateBody, GeneralAndWorkflow) {
  // workflow and max_tokens are left out, so they take their defaults, kGeneral and 4096, which
  // the first expected body shows.
  DelegateArgs args{.model = "acme/chat-1",
                    .task = "Explain X",
                    .context = std::nullopt,
                    .reasoning_effort = std::nullopt,
                    .connection_profile = std::nullopt};
  const Json body = build_delegate_body(args);
  // The compact form lists keys in byte order; the user message's content is itself JSON text
  // holding context (null when unset) and task, and no reasoning_effort member appears while it is
  // unset.
  EXPECT_EQ(platform::to_compact(body),
            R"({"max_tokens":4096,"messages":[{"content":")" + std::string(kDelegationSystemText) +
                R"(","role":"system"},{"content":"{\"context\":null,\"task\":\"Explain X\"}",)"
                R"("role":"user"}],"model":"acme/chat-1","stream":false})");

  // A workflow other than kGeneral appends its text to the system text after a blank line, and a
  // set reasoning_effort becomes a top-level member of the body.
  args.workflow = HelperWorkflow::kReview;
  args.reasoning_effort = "high";
  args.context = "ctx";
  const Json review = build_delegate_body(args);
  EXPECT_EQ(review["messages"][0]["content"],
            std::string(kDelegationSystemText) + "\n\n" +
                std::string(workflow_text(HelperWorkflow::kReview)));
  EXPECT_EQ(review["messages"][1]["content"], R"({"context":"ctx","task":"Explain X"})");
  EXPECT_EQ(review["reasoning_effort"], "high");
}

class CallTool : public ::testing::Test {
 protected:
  // A null arguments pointer stands for a call with no arguments at all; otherwise the text is
  // parsed and its address passed; the context carries one authorization header, no progress token
  // and a fresh cancel token.
  std::expected<DelegateOutcome, ToolCallError> call(std::string_view name, const char* arguments) {
    const Json args = arguments != nullptr ? parse(arguments) : Json();
    return call_tool(stub_.service(), name, arguments != nullptr ? &args : nullptr,
                     RequestContext{.http_headers = &headers_,
                                    .progress_token = std::nullopt,
                                    .cancel = platform::CancelToken()});
  }

  // The stub records every request call_tool sends to the router, so a test can check that a
  // refused call sent nothing.
  McpRouterStub stub_;
  platform::Headers headers_{{"authorization", "Bearer k"}};
};

// Tool names match exactly: router_receipts, a capitalised name and the empty name are all refused
// as a protocol error with code -32602 rather than as a tool result, and none reaches the router.
TEST_F(CallTool, UnknownToolIsAProtocolError) {
  for (const char* name : {"router_receipts", "Router_models", ""}) {
    auto outcome = call(name, "{}");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, -32602);
    EXPECT_EQ(outcome.error().message, "Unknown Tarnwick helper tool");
  }
  EXPECT_TRUE(stub_.requests().empty());
}

// Argument faults are a successful outcome holding a ToolResult with is_error set, code
// "invalid_arguments" and completion_state "not_started"; a model or task of only whitespace,
// including U+3000, counts as blank, and absent arguments report the missing model.
TEST_F(CallTool, ArgumentFaultsSendNothing) {
  struct Case {
    const char* name;
    const char* arguments;
    std::string message;
  };
  const Case cases[] = {
      {"router_delegate", R"({"model":"  ","task":"t"})", "model and task must not be blank"},
      {"router_delegate", R"({"model":"m","task":"\u3000"})", "model and task must not be blank"},
      {"router_delegate", R"({"model":"m","task":"t","reasoning_effort":""})",
       "reasoning_effort must not be blank when supplied"},
      {"router_delegate", R"({"model":"m","task":"t","temperature":1})", kUnknownTemperature},
      {"router_delegate", nullptr, "missing field `model`"},
      {"router_models", R"({"x":1})", "unknown field `x`, expected `connection_profile`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto outcome = call(c.name, c.arguments);
    ASSERT_TRUE(outcome);
    const auto& result = std::get<ToolResult>(*outcome);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.structured_content["error"]["message"], c.message);
    EXPECT_EQ(result.structured_content["error_details"]["completion_state"], "not_started");
    EXPECT_EQ(result.structured_content["error"]["code"], "invalid_arguments");
  }
  EXPECT_TRUE(stub_.requests().empty());
}

// With no arguments router_models sends one GET to /v1/models with an empty body and adds no
// connection-profile header.
TEST_F(CallTool, ModelsWithoutArgumentsListsTheModels) {
  auto outcome = call("router_models", nullptr);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(std::get<ToolResult>(*outcome).is_error);
  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].headers.contains("x-nvidia-connection-profile"));
}

// The router receives the model with its spaces, max_tokens as given, and no reasoning_effort
// member when none was supplied.
TEST_F(CallTool, DelegateSendsTheBuiltBodyWithSpacesKept) {
  auto outcome = call("router_delegate", R"({"model":" m ","task":"t","max_tokens":7})");
  ASSERT_TRUE(outcome);
  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  const Json body = parse(requests[0].body);
  EXPECT_EQ(body["model"], " m ");
  EXPECT_EQ(body["max_tokens"], 7);
  EXPECT_FALSE(body.contains("reasoning_effort"));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::mcp_helper
