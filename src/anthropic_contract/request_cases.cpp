// The cases that convert Messages requests: system role normalization, adaptive thinking,
// deferred tool search and token-count parity.
#include <string>
#include <string_view>
#include <utility>

#include "anthropic_contract/case_samples.hpp"
#include "anthropic_contract/cases.hpp"

namespace pellorin::anthropic_contract {
namespace {

using platform::element_or_null;
using platform::find_member;
using platform::is_string_equal_to;
using platform::Json;
using platform::json_equal;
using platform::member_or_null;

// A top-level system prompt plus a system message placed between user and assistant turns, with
// cache_control on both the block and the message. The check expects conversion to put the
// top-level prompt first and keep the in-history instruction at its position as plain text.
Json system_role_sample() {
  // One cache_control value shared by the content block and the message itself.
  const Json ephemeral = {{"type", "ephemeral"}};
  Json in_history_system = {{"role", "system"},
                            {"content", Json::array({{{"type", "text"},
                                                      {"text", "Additional instructions"},
                                                      {"cache_control", ephemeral}}})},
                            {"cache_control", ephemeral}};
  return {{"model", "contract-only"},
          {"max_tokens", 32},
          {"system", "Initial instructions"},
          {"messages", Json::array({text_message("user", "Inspect"), std::move(in_history_system),
                                    text_message("assistant", "Acknowledged"),
                                    text_message("user", "Continue")})}};
}

// {"type": "adaptive"} with `display` when given, and the clear-thinking edit keeping `keep`.
Json adaptive_thinking_sample(const Json* display, Json keep) {
  // "display" is set only when a pointer is given, so a null pointer omits the key entirely rather
  // than setting it to null.
  Json thinking = {{"type", "adaptive"}};
  if (display != nullptr) thinking["display"] = *display;
  // The check expects 32123 and effort "high" to reappear as max_tokens and reasoning_effort. The
  // keep value is varied by the caller: "all" is accepted and 1 must be rejected.
  return {{"model", "contract-only"},
          {"max_tokens", 32123},
          {"messages", Json::array({text_message("user", "hi")})},
          {"thinking", std::move(thinking)},
          {"context_management",
           {{"edits", Json::array({{{"type", "clear_thinking_20251015"}, {"keep", keep}}})}}},
          {"output_config", {{"effort", "high"}}}};
}

// ToolSearch is not deferred, while inspect and other are. With no tool reference in history, only
// ToolSearch may reach the upstream tools.
Json tool_search_first_turn() {
  const Json object_schema = {{"type", "object"}};
  return {{"model", "contract-only"},
          {"max_tokens", 128},
          {"messages", Json::array({text_message("user", "Find the inspection tool")})},
          {"tools",
           Json::array(
               {{{"name", "ToolSearch"}, {"input_schema", object_schema}},
                {{"name", "inspect"},
                 {"description", "Full inspection instructions"},
                 {"defer_loading", true},
                 {"input_schema",
                  {{"type", "object"},
                   {"properties", {{"path", {{"type", "string"}}}}},
                   {"required", Json::array({"path"})}}}},
                {{"name", "other"}, {"defer_loading", true}, {"input_schema", object_schema}}})}};
}

// The assistant calls ToolSearch as "search1", and the result holds a text block followed by two
// identical references to "inspect". The converted history puts that tool result at index 2, where
// the check reads it.
Json tool_search_history() {
  const Json reference = {{"type", "tool_reference"}, {"tool_name", "inspect"}};
  return Json::array({
      text_message("user", "Find the inspection tool"),
      block_message("assistant", {{"type", "tool_use"},
                                  {"id", "search1"},
                                  {"name", "ToolSearch"},
                                  {"input", {{"query", "inspect"}}}}),
      block_message("user",
                    {{"type", "tool_result"},
                     {"tool_use_id", "search1"},
                     {"content", Json::array({{{"type", "text"}, {"text", "Search results:\n"}},
                                              reference,
                                              reference})}}),
  });
}

// tools/<index>/function/<key> of a converted request.
const Json& tool_function_member(const Json& converted, std::size_t index, std::string_view key) {
  // Chains member_or_null and element_or_null through tools, index, function and key, so callers
  // compare a single value without checking each level.
  return member_or_null(
      member_or_null(element_or_null(member_or_null(converted, "tools"), index), "function"), key);
}

// Carries no max_tokens; the parity check adds 128 only before the generation conversion.
Json count_parity_sample() {
  return {
      {"model", "selected"},
      {"system", "Preserve system"},
      {"messages", Json::array({text_message("user", "Inspect"),
                                block_message("assistant", {{"type", "tool_use"},
                                                            {"id", "t1"},
                                                            {"name", "inspect"},
                                                            {"input", {{"path", "file"}}}}),
                                block_message("user", {{"type", "tool_result"},
                                                       {"tool_use_id", "t1"},
                                                       {"content", "result"}})})},
      {"tools",
       Json::array({{{"name", "inspect"},
                     {"input_schema",
                      {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}})}};
}

}  // namespace

// cloud_order is the expected direct conversion: the top-level prompt first, and the in-history
// system kept in place without cache_control. leading_system is the expected result after merging:
// both texts joined by a blank line in one leading message, and the other turns in their original
// order.
CaseOutcome check_system_role_normalization_with(const AdapterOperations& operations) {
  const Json cloud_order =
      Json::array({text_message("system", "Initial instructions"), text_message("user", "Inspect"),
                   text_message("system", "Additional instructions"),
                   text_message("assistant", "Acknowledged"), text_message("user", "Continue")});
  const Json leading_system =
      Json::array({text_message("system", "Initial instructions\n\nAdditional instructions"),
                   text_message("user", "Inspect"), text_message("assistant", "Acknowledged"),
                   text_message("user", "Continue")});

  auto converted = operations.messages_request_to_chat(system_role_sample(), kGeneration);
  if (!converted) return std::move(converted.error());
  // Checked before merging, so the cloud mapping itself must already keep the in-history system
  // where it was.
  if (!json_equal(member_or_null(*converted, "messages"), cloud_order)) {
    return "Anthropic system-role mapping changed message content or order";
  }
  // merge_system_messages edits the conversion in place; only its error is used.
  if (auto merged = operations.merge_system_messages(*converted); !merged) {
    return std::move(merged.error());
  }
  // The merged messages must equal leading_system exactly, so a lost, reordered or re-joined
  // instruction fails here.
  return require(json_equal(member_or_null(*converted, "messages"), leading_system),
                 "llama.cpp requires one leading system message; normalization lost or "
                 "reordered instructions");
}

// The base request is display omitted with keep "all". Omitting display must give a byte-identical
// conversion. Display "summarized" must be refused with text naming "display: omitted", and keep 1
// must be refused with text naming "keep: all".
CaseOutcome check_adaptive_thinking_with(const AdapterOperations& operations) {
  const Json omitted = "omitted";
  const Json summarized = "summarized";

  auto base =
      operations.messages_request_to_chat(adaptive_thinking_sample(&omitted, "all"), kGeneration);
  if (!base) return std::move(base.error());
  // Checks the effort, the output budget and the first message text against the sample's values.
  const bool kept =
      is_string_equal_to(find_member(*base, "reasoning_effort"), "high") &&
      platform::as_unsigned(find_member(*base, "max_tokens")) == 32123U &&
      is_string_equal_to(
          find_member(element_or_null(member_or_null(*base, "messages"), 0), "content"), "hi");
  if (!kept)
    return "Adaptive thinking changed selected reasoning effort, output budget, or input text";
  // None of these keys may appear at the top level of the converted request.
  for (std::string_view key : {"thinking", "context_management", "output_config", "signature"}) {
    if (find_member(*base, key) != nullptr) {
      return "Anthropic-only or signed-thinking field leaked upstream: " + std::string(key);
    }
  }

  auto no_display =
      operations.messages_request_to_chat(adaptive_thinking_sample(nullptr, "all"), kGeneration);
  if (!no_display) return std::move(no_display.error());
  // Whole-request equality, not just the fields checked above.
  if (!json_equal(*no_display, *base)) {
    return "Adaptive thinking without a display preference must match display: omitted";
  }

  // A non-empty outcome from expect_rejection is this case's failure and is returned as is.
  if (auto outcome =
          expect_rejection(operations.messages_request_to_chat(
                               adaptive_thinking_sample(&summarized, "all"), kGeneration),
                           "display: omitted")) {
    return outcome;
  }
  return expect_rejection(
      operations.messages_request_to_chat(adaptive_thinking_sample(&omitted, 1), kGeneration),
      "keep: all");
}

// One request object is mutated through the steps, so their order matters: first turn, search
// history, renamed reference, reset history, then a non-boolean defer_loading. The reset step
// depends on tools still being exactly as declared.
CaseOutcome check_deferred_tool_search_with(const AdapterOperations& operations) {
  Json request = tool_search_first_turn();

  auto first_turn = operations.messages_request_to_chat(request, kGeneration);
  if (!first_turn) return std::move(first_turn.error());
  const Json& first_tools = member_or_null(*first_turn, "tools");
  // Exactly one upstream tool, and it must be ToolSearch.
  if (!first_tools.is_array() || first_tools.size() != 1 ||
      !is_string_equal_to(&tool_function_member(*first_turn, 0, "name"), "ToolSearch")) {
    return "Unreferenced deferred tools must stay out of the upstream request";
  }

  request["messages"] = tool_search_history();
  auto search = operations.messages_request_to_chat(request, kGeneration);
  if (!search) return std::move(search.error());
  const Json& search_tools = member_or_null(*search, "tools");
  // Two tools: ToolSearch plus inspect loaded once, although two references name it.
  if (!search_tools.is_array() || search_tools.size() != 2) {
    return "ToolSearch reference must load one matching definition, without duplicates";
  }
  // Index 1 of the declared tools is "inspect", the tool the references name.
  const Json& declared_schema =
      member_or_null(element_or_null(member_or_null(request, "tools"), 1), "input_schema");
  if (!json_equal(tool_function_member(*search, 1, "parameters"), declared_schema) ||
      !is_string_equal_to(&tool_function_member(*search, 1, "description"),
                          "Full inspection instructions")) {
    return "ToolSearch reference lost the full tool schema or description";
  }
  // Index 2 of the converted messages is the converted tool_result.
  const Json& tool_message = element_or_null(member_or_null(*search, "messages"), 2);
  const std::string* tool_content = string_at(tool_message, "content");
  if (auto outcome =
          require(is_string_equal_to(find_member(tool_message, "tool_call_id"), "search1") &&
                      tool_content != nullptr &&
                      tool_content->starts_with("Search results:\nTool available: inspect"),
                  "ToolSearch result lost its call ID or reference content")) {
    return outcome;
  }

  // Only the first of the two references is renamed; the second still names a declared tool.
  request["messages"][2]["content"][0]["content"][1]["tool_name"] = "missing";
  // The refusal text must contain "not found".
  if (auto outcome = expect_rejection(operations.messages_request_to_chat(request, kGeneration),
                                      "not found")) {
    return outcome;
  }

  // With the history reset to the first turn and tools untouched, the conversion must equal
  // first_turn exactly, so nothing from the search turn may carry over.
  request["messages"] = Json::array({text_message("user", "Find the inspection tool")});
  auto again = operations.messages_request_to_chat(request, kGeneration);
  if (!again) return std::move(again.error());
  if (auto outcome =
          require(json_equal(*again, *first_turn), "Tool discovery leaked state across requests")) {
    return outcome;
  }

  // The string "true" replaces the boolean on inspect and must be refused with "must be a
  // boolean".
  request["tools"][1]["defer_loading"] = "true";
  return expect_rejection(operations.messages_request_to_chat(request, kGeneration),
                          "must be a boolean");
}

// Converts first for counting without max_tokens, then adds max_tokens 128 and converts for
// generation. Only model, messages and tools must match; other keys, such as the budget, are not
// compared.
CaseOutcome check_count_prompt_parity_with(const AdapterOperations& operations) {
  Json request = count_parity_sample();
  auto counted = operations.messages_request_to_chat(request, kCounting);
  if (!counted) return std::move(counted.error());
  request["max_tokens"] = 128;
  auto generated = operations.messages_request_to_chat(request, kGeneration);
  if (!generated) return std::move(generated.error());
  for (std::string_view key : {"model", "messages", "tools"}) {
    if (!json_equal(member_or_null(*counted, key), member_or_null(*generated, key))) {
      return "Token counting changed generation " + std::string(key);
    }
  }
  // An empty outcome marks the case as passed.
  return std::nullopt;
}

// These wrappers are the zero-argument operations that the run table stores.
CaseOutcome check_system_role_normalization() {
  return check_system_role_normalization_with(real_adapter_operations());
}

CaseOutcome check_adaptive_thinking() {
  return check_adaptive_thinking_with(real_adapter_operations());
}

CaseOutcome check_deferred_tool_search() {
  return check_deferred_tool_search_with(real_adapter_operations());
}

CaseOutcome check_count_prompt_parity() {
  return check_count_prompt_parity_with(real_adapter_operations());
}

}  // namespace pellorin::anthropic_contract
