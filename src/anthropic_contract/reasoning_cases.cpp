// The cases that apply a selected model's entry to a converted request: model switch reasoning
// and tool image history.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "anthropic_contract/case_samples.hpp"
#include "anthropic_contract/cases.hpp"
#include "config/shaping_headers.hpp"
#include "platform/http_types.hpp"

namespace pellorin::anthropic_contract {
namespace {

using platform::find_member;
using platform::is_string_equal_to;
using platform::Json;
using platform::json_equal;
using platform::member_or_null;

// A model entry and the effective effort its reasoning control must resolve "medium" to.
struct EffortExpectation {
  // The entry handed to both map_reasoning_effort and check_model_limits for one round of the
  // model-switch loop.
  Json model_entry;
  // The value the x-router-reasoning-effective header must carry after the "medium" request meets
  // this entry.
  std::string_view effective;
};

// Four rounds. A listing of low/high/max, which lacks "medium", must report "high". A listing that
// contains "medium" must keep it. An entry with reasoning false must report "not-configurable".
// The local-llama profile listing none/thinking must report "thinking".
std::array<EffortExpectation, 4> effort_expectations() {
  // Builds {"provider_limits":{"reasoning_efforts":[...]}} with the efforts in the order given.
  const auto listing = [](std::initializer_list<std::string_view> efforts) {
    Json list = Json::array();
    for (std::string_view effort : efforts) list.push_back(effort);
    return Json{{"provider_limits", {{"reasoning_efforts", std::move(list)}}}};
  };
  // The local entry is the same listing shape plus a connection_profile key beside
  // provider_limits.
  Json local_llama = listing({"none", "thinking"});
  local_llama["connection_profile"] = "local-llama";
  return {EffortExpectation{listing({"low", "high", "max"}), "high"},
          EffortExpectation{listing({"none", "medium", "high"}), "medium"},
          EffortExpectation{{{"reasoning", false}}, "not-configurable"},
          EffortExpectation{std::move(local_llama), "thinking"}};
}

// Asks for effort "medium" through output_config. The loop then requires max_tokens 128 and this
// one message to survive every round.
Json model_switch_sample() {
  return {{"model", "selected"},
          {"max_tokens", 128},
          {"output_config", {{"effort", "medium"}}},
          {"messages", Json::array({text_message("user", "Keep this history")})}};
}

// A tool_use with id "image1" is answered by a tool_result that holds a text block and a base64
// PNG image. A final user "Continue" follows, which the check expects as the last converted
// message.
Json tool_image_sample() {
  const Json image = {
      {"type", "image"},
      {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "YQ=="}}}};
  return {{"model", "text-only"},
          {"max_tokens", 128},
          {"messages",
           Json::array(
               {text_message("user", "Inspect report"),
                block_message("assistant", {{"type", "tool_use"},
                                            {"id", "image1"},
                                            {"name", "capture"},
                                            {"input", Json::object()}}),
                block_message(
                    "user", {{"type", "tool_result"},
                             {"tool_use_id", "image1"},
                             {"content",
                              Json::array({{{"type", "text"}, {"text", "Report title"}}, image})}}),
                text_message("user", "Continue")})}};
}

}  // namespace

// Converts once, then runs each expectation on its own copy of the conversion, so edits made for
// one entry never reach the next. Each round checks the reported effort headers and that model,
// messages and max_tokens match the original conversion.
CaseOutcome check_model_switch_reasoning_with(const AdapterOperations& operations) {
  auto converted = operations.messages_request_to_chat(model_switch_sample(), kGeneration);
  if (!converted) return std::move(converted.error());
  const Json& original = *converted;

  for (const EffortExpectation& expectation : effort_expectations()) {
    // A fresh copy per round; map_reasoning_effort and check_model_limits both take it by
    // reference.
    Json copy = original;
    auto decision = operations.map_reasoning_effort(copy, expectation.model_entry);
    if (!decision) return std::move(decision.error());
    // The call succeeded but produced no decision, so the explicit "medium" was dropped.
    if (!*decision) return "Explicit effort disappeared before selection";
    if (auto limits = operations.check_model_limits(copy, expectation.model_entry); !limits) {
      return std::move(limits.error());
    }
    platform::Headers headers;
    // The headers come only from the decision. The requested header must still read "medium" as
    // the sample asked, whatever the entry resolved it to.
    config::insert_reasoning_headers(**decision, headers);
    if (headers.get("x-router-reasoning-requested") != "medium" ||
        headers.get("x-router-reasoning-effective") != expectation.effective) {
      return "Model-specific effort selection is missing or misreported";
    }
    // Compared against the untouched first conversion, not against the previous round's copy.
    const bool unchanged =
        json_equal(member_or_null(copy, "messages"), member_or_null(original, "messages")) &&
        json_equal(member_or_null(copy, "model"), member_or_null(original, "model")) &&
        platform::as_unsigned(find_member(copy, "max_tokens")) == 128U;
    if (!unchanged) return "Effort negotiation changed model, prompt or output budget";
  }

  // The converted request itself is edited only now, after every model has seen it unchanged.
  if (Json* effort = find_member(*converted, "reasoning_effort")) {
    *effort = "none";
  } else if (converted->is_object()) {
    (*converted)["reasoning_effort"] = "none";
  }
  // Lists low and high but not none, so "none" has no listed match here.
  const Json refusing_entry = {
      {"provider_limits", {{"reasoning_efforts", Json::array({"low", "high"})}}}};
  // Any refusal is right here, whatever its words; only acceptance turns reasoning on.
  return require(!operations.map_reasoning_effort(*converted, refusing_entry).has_value(),
                 "Explicit reasoning off was silently turned on");
}

// Converts the image-bearing history, lets the text-only replacement edit it in place, and checks
// limits for a model with vision false. It then inspects the first message whose role is "tool":
// its content must be text with the original call id, the report text and a "No pixels"
// disclosure, and the last message must still be "Continue".
CaseOutcome check_tool_image_history_with(const AdapterOperations& operations) {
  const Json text_only_model = {{"vision", false}};
  auto converted = operations.messages_request_to_chat(tool_image_sample(), kGeneration);
  if (!converted) return std::move(converted.error());
  // Edits the converted request in place; no result is checked here.
  operations.replace_tool_images_for_text_model(*converted, text_only_model);
  if (auto limits = operations.check_model_limits(*converted, text_only_model); !limits) {
    return std::move(limits.error());
  }

  const Json& messages = member_or_null(*converted, "messages");
  // A missing, non-array or empty messages value is reported as a lost tool result.
  if (!messages.is_array() || messages.empty()) return "Image recovery lost tool result";
  const auto& list = messages.get_ref<const Json::array_t&>();
  // Only the first message with role "tool" is examined.
  const auto tool = std::ranges::find_if(list, [](const Json& message) {
    return is_string_equal_to(find_member(message, "role"), "tool");
  });
  if (tool == list.end()) return "Image recovery lost tool result";
  // A null pointer here is reported as tool history that is not text.
  const std::string* content = string_at(*tool, "content");
  if (content == nullptr) return "Text-only tool history is not text";
  return require(is_string_equal_to(find_member(*tool, "tool_call_id"), "image1") &&
                     contains(*content, "Report title") && contains(*content, "No pixels") &&
                     is_string_equal_to(find_member(list.back(), "content"), "Continue"),
                 "Image recovery lost history or failed to disclose unobserved pixels");
}

// Binds the case to the real adapter operations; the _with form takes any AdapterOperations.
CaseOutcome check_model_switch_reasoning() {
  return check_model_switch_reasoning_with(real_adapter_operations());
}

// Same binding for the tool-image case.
CaseOutcome check_tool_image_history() {
  return check_tool_image_history_with(real_adapter_operations());
}

}  // namespace pellorin::anthropic_contract
