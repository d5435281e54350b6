// The Claude contract's request, error-body and reasoning cases: each passes against the router's
// own adapter, the adapter behaves as the cases' fixed descriptions say, and each case fails with
// its own text when one operation is broken.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "anthropic_contract/cases.hpp"
#include "config/image_history.hpp"
#include "config/shaping_headers.hpp"

namespace pellorin::anthropic_contract {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// The router's own operations. Each helper below copies them and replaces one entry.
const AdapterOperations& real = real_adapter_operations();

// The real operations, with every conversion's result passed through `edit` before the case sees
// it. `edit` also gets the request and whether max_tokens was required.
using ConversionEdit = std::function<void(ConversionResult&, const Json&, bool)>;
AdapterOperations with_conversion_edit(ConversionEdit edit) {
  // A copy of the real operations, so the real table is never changed. Only
  // `messages_request_to_chat` is wrapped; it calls the real conversion and then `edit`.
  AdapterOperations operations = real;
  operations.messages_request_to_chat = [edit = std::move(edit)](const Json& request,
                                                                 bool require_max_tokens) {
    ConversionResult result = real.messages_request_to_chat(request, require_max_tokens);
    edit(result, request, require_max_tokens);
    return result;
  };
  return operations;
}

// The same, for edits that apply only to an accepted request.
AdapterOperations with_converted_edit(std::function<void(Json&, const Json&, bool)> edit) {
  return with_conversion_edit(
      [edit = std::move(edit)](ConversionResult& result, const Json& request, bool required) {
        // Refused conversions pass through unchanged; only accepted requests are edited.
        if (result) edit(*result, request, required);
      });
}

// The real operations, keeping every conversion result in `conversions`.
AdapterOperations recording_conversions(std::vector<ConversionResult>& conversions) {
  // Keeps refusals as well as accepted requests, in call order. `conversions` is captured by
  // reference and must outlive the operations.
  return with_conversion_edit([&conversions](ConversionResult& result, const Json&, bool) {
    conversions.push_back(result);
  });
}

const Json& tool_message_of(const Json& converted, std::size_t index) {
  return converted.at("messages").at(index);
}

// Each check returns nullopt when it passes, or its failure text otherwise.
TEST(ClaudeContractCases, EachPassesAgainstTheRouterAdapter) {
  EXPECT_EQ(check_system_role_normalization(), std::nullopt);
  EXPECT_EQ(check_adaptive_thinking(), std::nullopt);
  EXPECT_EQ(check_deferred_tool_search(), std::nullopt);
  EXPECT_EQ(check_context_recovery(), std::nullopt);
  EXPECT_EQ(check_count_prompt_parity(), std::nullopt);
  EXPECT_EQ(check_model_switch_reasoning(), std::nullopt);
  EXPECT_EQ(check_web_research_content(), std::nullopt);
  EXPECT_EQ(check_tool_image_history(), std::nullopt);
}

// The case checks only a prefix of the tool text and fragments of the refusals; the adapter's
// whole answers are pinned here.
TEST(ClaudeContractCases, DeferredToolSearchSeesTheAdapterAnswers) {
  std::vector<ConversionResult> conversions;
  ASSERT_EQ(check_deferred_tool_search_with(recording_conversions(conversions)), std::nullopt);
  // The case converts five requests. The second is accepted, and its third message holds the
  // search results, with inspect listed once per reference. The third and fifth are refused with
  // the texts below.
  ASSERT_EQ(conversions.size(), 5U);
  ASSERT_TRUE(conversions[1]);
  EXPECT_EQ(tool_message_of(*conversions[1], 2).at("content"),
            "Search results:\nTool available: inspect\nTool available: inspect\n");
  EXPECT_EQ(conversions[2],
            std::unexpected(std::string("Tool reference 'missing' not found in available tools")));
  EXPECT_EQ(conversions[4], std::unexpected(std::string("tool.defer_loading must be a boolean")));
}

TEST(ClaudeContractCases, ToolImageHistoryJoinsTheNoticeWithTheToolText) {
  Json after_policy;
  AdapterOperations operations = real;
  // Runs the real image policy and keeps the request as it stands afterwards.
  operations.replace_tool_images_for_text_model = [&after_policy](Json& request,
                                                                  const Json& entry) {
    real.replace_tool_images_for_text_model(request, entry);
    after_policy = request;
  };
  ASSERT_EQ(check_tool_image_history_with(operations), std::nullopt);
  // Pins the notice length, so a change to the notice text shows here. The tool text and the
  // notice are joined with nothing between them.
  EXPECT_EQ(config::kToolImageNotice.size(), 329U);
  EXPECT_EQ(tool_message_of(after_policy, 2).at("content"),
            "Report title" + std::string(config::kToolImageNotice));
}

TEST(ClaudeContractCases, ModelSwitchReasoningResolvesEachEntry) {
  std::vector<platform::Headers> reported;
  AdapterOperations operations = real;
  // Records reasoning headers only for accepted mappings that produced a decision. A mapping
  // without a decision adds no entry.
  operations.map_reasoning_effort = [&reported](Json& request, const Json& entry) {
    auto decision = real.map_reasoning_effort(request, entry);
    if (decision && *decision) {
      config::insert_reasoning_headers(**decision, reported.emplace_back());
    }
    return decision;
  };
  ASSERT_EQ(check_model_switch_reasoning_with(operations), std::nullopt);
  // One expected pair per entry, in the order the case maps them. The requested effort is "medium"
  // every time.
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"high", "supported-ceiling"},
      {"medium", "exact"},
      {"not-configurable", "unsupported-control-omitted"},
      {"thinking", "template-toggle"}};
  ASSERT_EQ(reported.size(), std::size(expected));
  for (std::size_t entry = 0; entry < reported.size(); ++entry) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(reported[entry].get("x-router-reasoning-requested"), "medium");
    EXPECT_EQ(reported[entry].get("x-router-reasoning-effective"), expected[entry].first);
    EXPECT_EQ(reported[entry].get("x-router-reasoning-policy"), expected[entry].second);
  }
}

// Breaks of the operations a case calls, each of which the case must notice.

void keep_history_cache_control(Json& converted, const Json&, bool) {
  // Leaves cache_control on the history message at index 2, which the real conversion would not
  // send.
  converted["messages"][2]["cache_control"] = {{"type", "ephemeral"}};
}

std::expected<void, std::string> merge_with_one_line_feed(Json& request) {
  // Runs the real merge, then shortens the first blank line in the merged system text to one line
  // feed. The merged text must contain a blank line for this.
  auto merged = real.merge_system_messages(request);
  std::string& text = request["messages"][0]["content"].get_ref<std::string&>();
  text.replace(text.find("\n\n"), 2, "\n");
  return merged;
}

void refuse_history_system(ConversionResult& result, const Json& request, bool) {
  // Refuses any request whose history carries a system role, even one the real conversion would
  // accept.
  for (const Json& message : request["messages"]) {
    if (message["role"] == "system") result = std::unexpected(std::string("bad role"));
  }
}

void turn_into_array(ConversionResult& result, const Json&, bool) {
  // An accepted result is wrapped in a one-element array, so the converted request is no longer an
  // object.
  if (result) result = Json::array({*result});
}

void float_budget(Json& converted, const Json&, bool) { converted["max_tokens"] = 32123.0; }

void leak_output_config_and_signature(Json& converted, const Json& request, bool) {
  converted["output_config"] = request["output_config"];
  converted["signature"] = "";
}

void accept_summarized_display(ConversionResult& result, const Json& request, bool required) {
  // Only a request with display "summarized" is changed. It is converted as if it asked for
  // "omitted", so it is accepted where it should be refused.
  if (request["thinking"].value("display", "") != "summarized") return;
  Json omitted = request;
  omitted["thinking"]["display"] = "omitted";
  result = real.messages_request_to_chat(omitted, required);
}

void send_every_tool(ConversionResult& result, const Json& request, bool required) {
  Json undeferred = request;
  // Removes defer_loading from every tool, so deferred tools are sent as if declared normally.
  for (Json& tool : undeferred["tools"]) tool.erase("defer_loading");
  result = real.messages_request_to_chat(undeferred, required);
}

void add_reference_per_mention(Json& converted, const Json&, bool) {
  Json& tools = converted["tools"];
  // When exactly two tools are sent, the second is sent twice.
  if (tools.size() == 2) tools.push_back(tools[1]);
}

AdapterOperations remembering_loaded_tools() {
  // Shared between calls through a shared_ptr, because the operations copy the lambda. A tool
  // loaded in one conversion is added to later single-tool conversions.
  auto loaded = std::make_shared<Json>();
  return with_converted_edit([loaded](Json& converted, const Json&, bool) {
    Json& tools = converted["tools"];
    if (tools.size() == 2) *loaded = tools[1];
    if (tools.size() == 1 && !loaded->is_null()) tools.push_back(*loaded);
  });
}

AdapterOperations with_error_body(std::function<Json(std::uint16_t, const Json&)> build) {
  AdapterOperations operations = real;
  operations.build_error_body = std::move(build);
  return operations;
}

void count_with_other_model_and_no_tools(Json& converted, const Json&, bool required) {
  // Only conversions that do not require max_tokens, the counting path, are changed.
  if (required) return;
  converted["model"] = "counting-model";
  converted.erase("tools");
}

AdapterOperations counting_requires_max_tokens() {
  AdapterOperations operations = real;
  // Requires max_tokens for every conversion, so a counting request without one is refused.
  operations.messages_request_to_chat = [](const Json& request, bool) {
    return real.messages_request_to_chat(request, true);
  };
  return operations;
}

using EffortMapping = std::expected<std::optional<config::ReasoningDecision>, std::string>;

AdapterOperations with_mapping_edit(std::function<EffortMapping(Json&, const Json&)> mapping) {
  AdapterOperations operations = real;
  operations.map_reasoning_effort = std::move(mapping);
  return operations;
}

bool lists_max(const Json& entry) {
  // A missing path gives a null value, which counts as not listing "max". "max" must appear
  // exactly once.
  const Json efforts = entry.value("/provider_limits/reasoning_efforts"_json_pointer, Json());
  return efforts.is_array() && std::ranges::count(efforts, Json("max")) == 1;
}

EffortMapping low_for_first_entry(Json& request, const Json& entry) {
  auto decision = real.map_reasoning_effort(request, entry);
  // Entries that list "max" get "low" in both the request and the reported effective effort.
  if (decision && *decision && lists_max(entry)) {
    request["reasoning_effort"] = "low";
    (*decision)->effective = "low";
  }
  return decision;
}

EffortMapping float_max_tokens(Json& request, const Json& entry) {
  auto decision = real.map_reasoning_effort(request, entry);
  // A float budget is written after every mapping, whatever the decision.
  request["max_tokens"] = 128.0;
  return decision;
}

EffortMapping none_becomes_low(Json& request, const Json& entry) {
  // Turns "none" into "low" while reporting a supported-ceiling decision, so reasoning that was
  // switched off comes back on.
  if (request.value("reasoning_effort", "") == "none") {
    request["reasoning_effort"] = "low";
    return config::ReasoningDecision{"none", "low", config::ReasoningPolicy::kSupportedCeiling};
  }
  return real.map_reasoning_effort(request, entry);
}

void append_after_tool_text(Json& converted, std::string_view marker, std::string_view addition) {
  // Only the second message is edited, and only if its content is a string containing `marker`.
  Json& content = converted["messages"][1]["content"];
  if (content.is_string() && content.get_ref<std::string&>().find(marker) != std::string::npos) {
    content.get_ref<std::string&>() += addition;
  }
}

void copy_pdf_data_into_tool_text(Json& converted, const Json&, bool) {
  append_after_tool_text(converted, "[Tool result content unavailable]", "JVBERi0xLjc=");
}

void close_tool_text_with_marker(Json& converted, const Json&, bool) {
  append_after_tool_text(converted, "After", "\n[end of tool result]");
}

void vague_server_search_refusal(ConversionResult& result, const Json& request, bool) {
  // Any request with tools gets this refusal, which gives no reason it cannot run.
  if (request.contains("tools")) {
    result = std::unexpected(std::string(
        "Anthropic server tool 'web_search_20250305' needs an executor. Removing max_uses will "
        "not supply search."));
  }
}

// Every tool image becomes a notice part, but the parts are never joined into one text.
void notice_parts_left_unjoined(Json& request, const Json&) {
  for (Json& message : request["messages"]) {
    if (message["role"] != "tool" || !message["content"].is_array()) continue;
    for (Json& part : message["content"]) {
      if (part["type"] == "image_url") {
        part = {{"type", "text"}, {"text", std::string(config::kToolImageNotice)}};
      }
    }
  }
}

AdapterOperations with_image_policy(std::function<void(Json&, const Json&)> policy) {
  AdapterOperations operations = real;
  operations.replace_tool_images_for_text_model = std::move(policy);
  return operations;
}

// A check run against broken operations and the failure text it must give.
struct BrokenOperation {
  std::string_view fault;
  // A case's `_with` check, run against `operations`.
  CaseOutcome (*run)(const AdapterOperations&);
  AdapterOperations operations;
  std::string_view expected;  // the whole failure text, or its beginning when `prefix_only`
  bool prefix_only = false;
};

std::vector<BrokenOperation> broken_operations() {
  constexpr std::string_view kSystemOrder =
      "Anthropic system-role mapping changed message content or order";
  constexpr std::string_view kAdaptive =
      "Adaptive thinking changed selected reasoning effort, output budget, or input text";
  AdapterOperations one_line_feed = real;
  // The first message must hold merged system text with a blank line, or the merge edit cannot
  // run.
  one_line_feed.merge_system_messages = merge_with_one_line_feed;
  // Writes a float budget after each mapping; the limit check is disabled below.
  AdapterOperations accepting_limits = with_mapping_edit(float_max_tokens);
  // The real limit check refuses a float budget before the case compares the budget itself.
  accepting_limits.check_model_limits = [](const Json&, const Json&) {
    return std::expected<void, std::string>();
  };
  return {
      {"history system message keeps cache_control", check_system_role_normalization_with,
       with_converted_edit(keep_history_cache_control), kSystemOrder},
      {"merge joins with one line feed", check_system_role_normalization_with, one_line_feed,
       "llama.cpp requires one leading system message; normalization lost or reordered "
       "instructions"},
      {"history system message refused", check_system_role_normalization_with,
       with_conversion_edit(refuse_history_system), "bad role"},
      {"max_tokens written as a float", check_adaptive_thinking_with,
       with_converted_edit(float_budget), kAdaptive},
      {"output_config and signature copied", check_adaptive_thinking_with,
       with_converted_edit(leak_output_config_and_signature),
       "Anthropic-only or signed-thinking field leaked upstream: output_config"},
      {"display summarized accepted", check_adaptive_thinking_with,
       with_conversion_edit(accept_summarized_display),
       "Invalid input was accepted; expected rejection containing display: omitted"},
      {"every declared tool sent", check_deferred_tool_search_with,
       with_conversion_edit(send_every_tool),
       "Unreferenced deferred tools must stay out of the upstream request"},
      {"referenced tool added per reference", check_deferred_tool_search_with,
       with_converted_edit(add_reference_per_mention),
       "ToolSearch reference must load one matching definition, without duplicates"},
      {"loaded tool remembered", check_deferred_tool_search_with, remembering_loaded_tools(),
       "Tool discovery leaked state across requests"},
      {"overflow passed through", check_context_recovery_with,
       with_error_body(
           [](std::uint16_t, const Json& body) { return real.build_error_body(500, body); }),
       "Compaction recovery lost exact overflow evidence or retry policy"},
      {"input_tokens on every 400", check_context_recovery_with,
       with_error_body([](std::uint16_t status, const Json& body) {
         // Adds input_tokens 0 to every error body that lacks it, so unrelated failures look like
         // overflows.
         Json error = real.build_error_body(status, body);
         if (!error["error"].contains("input_tokens")) error["error"]["input_tokens"] = 0;
         return error;
       }),
       "Unrelated request failure was rewritten as a context overflow"},
      {"counting changes model and drops tools", check_count_prompt_parity_with,
       with_converted_edit(count_with_other_model_and_no_tools),
       "Token counting changed generation model"},
      {"counting requires max_tokens", check_count_prompt_parity_with,
       counting_requires_max_tokens(), "max_tokens must be a positive integer"},
      {"first entry mapped to low", check_model_switch_reasoning_with,
       with_mapping_edit(low_for_first_entry),
       "Model-specific effort selection is missing or misreported"},
      {"mapping writes max_tokens as a float", check_model_switch_reasoning_with, accepting_limits,
       "Effort negotiation changed model, prompt or output budget"},
      {"none mapped to low", check_model_switch_reasoning_with, with_mapping_edit(none_becomes_low),
       "Explicit reasoning off was silently turned on"},
      {"PDF data in the tool text", check_web_research_content_with,
       with_converted_edit(copy_pdf_data_into_tool_text),
       "Binary document was dropped or presented as extracted content"},
      {"closing marker after the tool text", check_web_research_content_with,
       with_converted_edit(close_tool_text_with_marker),
       "Readable document text or neighboring blocks were lost"},
      {"server search refusal without research-cli", check_web_research_content_with,
       with_conversion_edit(vague_server_search_refusal),
       "Server search error obscures the missing executor"},
      {"tool notice parts left unjoined", check_tool_image_history_with,
       with_image_policy(notice_parts_left_unjoined), "Text-only tool history is not text"},
      {"image policy does nothing", check_tool_image_history_with,
       with_image_policy([](Json&, const Json&) {}),
       "Selected model cannot read user-supplied images.", true},
      {"conversion gives an array", check_system_role_normalization_with,
       with_conversion_edit(turn_into_array), kSystemOrder},
      {"conversion gives an array", check_adaptive_thinking_with,
       with_conversion_edit(turn_into_array), kAdaptive},
      {"conversion gives an array", check_model_switch_reasoning_with,
       with_conversion_edit(turn_into_array), "Explicit effort disappeared before selection"},
  };
}

TEST(ClaudeContractCases, EachFailsWithItsTextWhenAnOperationBreaks) {
  // Three entries share the fault name "conversion gives an array"; their expected texts tell them
  // apart in a failure.
  for (const BrokenOperation& broken : broken_operations()) {
    SCOPED_TRACE(broken.fault);
    const CaseOutcome outcome = broken.run(broken.operations);
    // An empty outcome means the broken operations still passed the case, so the case missed the
    // fault.
    if (!outcome) {
      ADD_FAILURE() << "the case passed";
      continue;
    }
    // Only the image-policy case compares a prefix; every other case must give exactly the
    // expected text.
    if (broken.prefix_only) {
      EXPECT_TRUE(outcome->starts_with(broken.expected)) << *outcome;
    } else {
      EXPECT_EQ(*outcome, broken.expected);
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic_contract
