/*
 * Checks the arguments of the helper's two runnable tools and turns each call into one router
 * request. call_tool picks the tool by name, reads the arguments object with parse_models_args or
 * parse_delegate_args, where a reader per key handles each member and the first bad member ends
 * the parse, then rejects a blank model, task or reasoning_effort. router_models becomes a GET of
 * the models path. router_delegate becomes a POST whose body build_delegate_body assembles from
 * the fixed system text, the workflow's extra text, and the caller's task and context. Each
 * argument fault returns as an invalid_arguments error result, while an unknown tool name is a
 * protocol error.
 */
#include "mcp_helper/tool_call.hpp"

#include <initializer_list>
#include <limits>
#include <utility>

#include "mcp_helper/tools.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace pellorin::mcp_helper {

using platform::Json;

namespace {

constexpr std::string_view kStringExpected = "a string";
constexpr std::string_view kMaxTokensExpected = "a nonzero u32";

// The names an unknown-field error lists; kDelegateFields has to match the keys
// read_delegate_member accepts, or the message points the caller at the wrong fields.
const std::initializer_list<std::string_view> kModelsFields = {"connection_profile"};
const std::initializer_list<std::string_view> kDelegateFields = {
    "model", "task", "workflow", "context", "max_tokens", "reasoning_effort", "connection_profile"};

// Each workflow text is appended to kDelegationSystemText by build_delegate_body, after two line
// feeds. Editing one changes only what the delegated model is told, not how arguments are parsed.
constexpr std::string_view kReviewText =
    "Workflow: review. Review the supplied change against its intended behavior, correctness, "
    "security and regression risks. Useful context: the diff or relevant source, intended "
    "behavior, callers and existing checks. If context is missing, name the gap; do not invent "
    "unseen code or claim a complete review. Organize your answer as Findings (most consequential "
    "first, with supplied file/line references when available, evidence and a concrete fix), "
    "Questions or missing context, and Suggested verification. Distinguish observed defects from "
    "hypotheses; say when no defect is established. The calling agent must inspect and verify any "
    "proposed change locally.";
constexpr std::string_view kDebugText =
    "Workflow: debug. Identify the earliest uncertain boundary and distinguish plausible causes "
    "using the supplied evidence. Useful context: expected versus observed behavior, exact error, "
    "reproduction steps, relevant source and recent changes. If essential evidence is missing, "
    "state what is needed rather than assert a root cause. Organize your answer as Evidence, "
    "Ranked hypotheses, Smallest discriminating checks, and Proposed fix and verification. "
    "Explain what each check would establish. Do not claim to have run checks; the calling agent "
    "executes and validates authorized steps locally.";
constexpr std::string_view kPlanText =
    "Workflow: plan. Propose the smallest complete implementation through the real entry point "
    "and existing authorities. Useful context: the goal, relevant source and interfaces, "
    "constraints, state ownership and acceptance conditions. Name missing context and assumptions "
    "explicitly. Organize your answer as Goal and assumptions, Implementation steps and affected "
    "boundaries, Risks and failure handling, and Acceptance checks. Reuse existing mechanisms and "
    "separate necessary work from optional ideas. This is advice, not executed work; the calling "
    "agent confirms the repository facts and verifies the result locally.";
constexpr std::string_view kTestsText =
    "Workflow: tests. Design focused checks that could falsify the requested behavior, rather "
    "than mirror implementation details. Useful context: the behavior or change, relevant source, "
    "existing test harness and important failure cases. If those inputs are absent, identify them "
    "and qualify proposed tests. Organize your answer as Invariants, Test cases (setup, action and "
    "expected observation), Suggested test code when enough context exists, and Unverified "
    "boundaries. Cover relevant success, failure and lifecycle cases without inventing APIs or "
    "claiming execution. The calling agent adapts and runs checks locally.";

using Fault = std::unexpected<std::string>;

// A text field; null is none when `null_is_none`, else a type error like any other non-text.
std::expected<std::optional<std::string>, std::string> read_text(const Json& value,
                                                                 bool null_is_none) {
  // Null counts as absent only when the caller allows it: model and task pass false, so a null
  // model is a type error, like a number.
  if (value.is_null() && null_is_none) return std::nullopt;
  if (!value.is_string()) return Fault(platform::invalid_type_error(value, kStringExpected));
  return value.get<std::string>();
}

// The integer check comes first, so 1.5 or "10" gives the type error. An integer outside
// 1..4294967295, such as 0 or 4294967296, or one that as_unsigned cannot give, gives the value
// error instead.
std::expected<std::uint32_t, std::string> read_max_tokens(const Json& value) {
  if (!value.is_number_integer()) {
    return Fault(platform::invalid_type_error(value, kMaxTokensExpected));
  }
  if (const auto number = platform::as_unsigned(&value);
      number && *number >= 1 && *number <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(*number);
  }
  return Fault(platform::invalid_value_error(value, kMaxTokensExpected));
}

// Sets `field` from `value`, or gives the fault.
std::optional<std::string> read_into(std::optional<std::string>& field, const Json& value,
                                     bool null_is_none) {
  // On a fault the field is left untouched. An allowed null stores nullopt, so the field stays
  // absent.
  auto text = read_text(value, null_is_none);
  if (!text) return std::move(text.error());
  field = std::move(*text);
  return std::nullopt;
}

// Sends one member to its reader by key. model and task are plain strings with no empty marker, so
// has_model and has_task record whether they appeared; the missing-field check happens later, in
// parse_delegate_args.
std::optional<std::string> read_delegate_member(DelegateArgs& args, std::string_view key,
                                                const Json& value, bool& has_model,
                                                bool& has_task) {
  std::optional<std::string> text;
  if (key == "model" || key == "task") {
    // On success read_into with null_is_none false has always set text, so the dereference below
    // holds.
    if (auto fault = read_into(text, value, false)) return fault;
    (key == "model" ? args.model : args.task) = std::move(*text);
    (key == "model" ? has_model : has_task) = true;
    return std::nullopt;
  }
  if (key == "workflow") {
    auto workflow = parse_workflow(value);
    if (!workflow) return std::move(workflow.error());
    args.workflow = *workflow;
    return std::nullopt;
  }
  if (key == "max_tokens") {
    auto max_tokens = read_max_tokens(value);
    if (!max_tokens) return std::move(max_tokens.error());
    args.max_tokens = *max_tokens;
    return std::nullopt;
  }
  // The three optional text fields take null as absent, as the schema's non-required members
  // allow.
  if (key == "context") return read_into(args.context, value, true);
  if (key == "reasoning_effort") return read_into(args.reasoning_effort, value, true);
  if (key == "connection_profile") return read_into(args.connection_profile, value, true);
  // Any other key ends the parse, and the message lists every accepted field.
  return platform::unknown_field_error(key, kDelegateFields);
}

// Blank means empty after Unicode whitespace is trimmed, so " \t" is blank. The schema's minLength
// 1 does not catch that, so call_tool checks it here.
bool is_blank(std::string_view text) { return platform::trim_unicode_whitespace(text).empty(); }

// Argument faults are found before any request is sent, so may_have_run is false and the
// completion state is not_started.
ToolResult invalid_arguments(std::string_view message) {
  return build_tool_error(ToolErrorCode::kInvalidArguments, message, false);
}

}  // namespace

// An empty object is valid and leaves connection_profile absent; any key other than
// connection_profile fails at once.
std::expected<ModelsArgs, std::string> parse_models_args(const Json& arguments) {
  if (!arguments.is_object()) {
    return Fault(platform::invalid_type_error(arguments, "struct ModelsArgs"));
  }
  ModelsArgs args;
  for (const auto& [key, value] : arguments.items()) {
    if (key != "connection_profile")
      return Fault(platform::unknown_field_error(key, kModelsFields));
    if (auto fault = read_into(args.connection_profile, value, true)) return Fault(*fault);
  }
  return args;
}

// model and task are checked only after the loop, so a bad member anywhere wins over a missing
// model. model is checked before task: {} reports model.
std::expected<DelegateArgs, std::string> parse_delegate_args(const Json& arguments) {
  if (!arguments.is_object()) {
    return Fault(platform::invalid_type_error(arguments, "struct DelegateArgs"));
  }
  DelegateArgs args;
  bool has_model = false;
  bool has_task = false;
  for (const auto& [key, value] : arguments.items()) {
    if (auto fault = read_delegate_member(args, key, value, has_model, has_task)) {
      return Fault(std::move(*fault));
    }
  }
  if (!has_model) return Fault(platform::missing_field_error("model"));
  if (!has_task) return Fault(platform::missing_field_error("task"));
  return args;
}

// General returns empty text, so build_delegate_body adds no separator. The trailing return covers
// a value outside the enumerators.
std::string_view workflow_text(HelperWorkflow workflow) {
  switch (workflow) {
    case HelperWorkflow::kGeneral:
      return {};
    case HelperWorkflow::kReview:
      return kReviewText;
    case HelperWorkflow::kDebug:
      return kDebugText;
    case HelperWorkflow::kPlan:
      return kPlanText;
    case HelperWorkflow::kTests:
      return kTestsText;
  }
  return {};
}

// Example: workflow review, no context, task "x". The system message is kDelegationSystemText, two
// line feeds, then kReviewText; the user message is the compact text {"context":null,"task":"x"}.
// connection_profile never enters the body; call_tool passes it on separately.
Json build_delegate_body(const DelegateArgs& args) {
  std::string system(kDelegationSystemText);
  if (const std::string_view extra = workflow_text(args.workflow); !extra.empty()) {
    system += "\n\n";
    system += extra;
  }
  // Context is sent as an explicit null rather than left out, so the user message always has both
  // keys.
  const Json user_content{{"context", args.context ? Json(*args.context) : Json(nullptr)},
                          {"task", args.task}};
  Json body{
      {"max_tokens", args.max_tokens},
      {"messages",
       Json::array({Json{{"content", std::move(system)}, {"role", "system"}},
                    Json{{"content", platform::to_compact(user_content)}, {"role", "user"}}})},
      {"model", args.model},
      {"stream", false},
  };
  // reasoning_effort goes into the body only when given; otherwise the router's own default
  // applies.
  if (args.reasoning_effort) body["reasoning_effort"] = *args.reasoning_effort;
  return body;
}

std::expected<DelegateOutcome, ToolCallError> call_tool(const HelperService& service,
                                                        std::string_view name,
                                                        const Json* arguments,
                                                        const RequestContext& context) {
  // Only the two tools of the helper's list run; router_receipts is published, never served.
  if (name != kModelsToolName && name != kDelegateToolName) {
    return std::unexpected(ToolCallError{kInvalidParamsCode, std::string(kUnknownToolMessage)});
  }
  // A static empty object gives the reference a lifetime past this call. Absent arguments then
  // read as {}, which router_models accepts and router_delegate rejects for its missing model.
  static const Json kNoArguments = Json::object();
  const Json& args_value = arguments != nullptr ? *arguments : kNoArguments;

  if (name == kModelsToolName) {
    auto args = parse_models_args(args_value);
    if (!args) return invalid_arguments(args.error());
    return delegate_chat_request(service, context, "GET", kModelsPath, std::nullopt,
                                 args->connection_profile);
  }
  auto args = parse_delegate_args(args_value);
  if (!args) return invalid_arguments(args.error());
  // Parsing accepts any string, so blankness is checked here, after a successful parse and before
  // any request.
  if (is_blank(args->model) || is_blank(args->task)) {
    return invalid_arguments("model and task must not be blank");
  }
  if (args->reasoning_effort && is_blank(*args->reasoning_effort)) {
    return invalid_arguments("reasoning_effort must not be blank when supplied");
  }
  return delegate_chat_request(service, context, "POST", kChatCompletionsPath,
                               build_delegate_body(*args), args->connection_profile);
}

}  // namespace pellorin::mcp_helper
