// The Claude contract cases that convert Messages requests and router error bodies. Each case
// feeds built-in samples through the real adapter operations and returns nothing when every
// expectation holds, or the text of the first one that does not.
//
// Each case's body takes the operations it calls as an AdapterOperations, so a test can break one
// of them and see the case fail; the public check_* function passes the real ones.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "anthropic_contract/outcomes.hpp"
#include "config/reasoning_effort.hpp"
#include "platform/json.hpp"

namespace pellorin::anthropic_contract {

struct AdapterOperations {
  // The Messages request as a chat request: max_tokens required for generation, optional for
  // token counting; never local thinking, never a replay key.
  std::function<ConversionResult(const platform::Json& request, bool require_max_tokens)>
      messages_request_to_chat;
  std::function<std::expected<void, std::string>(platform::Json& chat_request)>
      merge_system_messages;
  std::function<platform::Json(std::uint16_t status, const platform::Json& router_body)>
      build_error_body;
  std::function<std::expected<std::optional<config::ReasoningDecision>, std::string>(
      platform::Json& chat_request, const platform::Json& model_entry)>
      map_reasoning_effort;
  std::function<std::expected<void, std::string>(const platform::Json& chat_request,
                                                 const platform::Json& model_entry)>
      check_model_limits;
  std::function<void(platform::Json& chat_request, const platform::Json& model_entry)>
      replace_tool_images_for_text_model;
};

// The router's own adapter and configuration operations.
const AdapterOperations& real_adapter_operations();

// A top-level system text and a system message in the history keep their places, as plain text;
// merging for a one-system-slot chat template puts both first, in order, a blank line apart.
CaseOutcome check_system_role_normalization();
CaseOutcome check_system_role_normalization_with(const AdapterOperations& operations);

// Adaptive thinking with display omitted becomes a plain reasoning effort with the output budget
// and input kept and no Anthropic-only field sent; what cannot be honoured is refused.
CaseOutcome check_adaptive_thinking();
CaseOutcome check_adaptive_thinking_with(const AdapterOperations& operations);

// Deferred tools reach the upstream only once a tool reference in the same request names them,
// once each, whole; nothing carries over between requests.
CaseOutcome check_deferred_tool_search();
CaseOutcome check_deferred_tool_search_with(const AdapterOperations& operations);

// An upstream context overflow becomes the Anthropic "prompt is too long" error with both counts,
// the upstream message, the router's code and its no-retry verdict; other failures stay as sent.
CaseOutcome check_context_recovery();
CaseOutcome check_context_recovery_with(const AdapterOperations& operations);

// Counting and generation conversions of one request agree on model, messages and tools.
CaseOutcome check_count_prompt_parity();
CaseOutcome check_count_prompt_parity_with(const AdapterOperations& operations);

// One converted request served by models of different reasoning controls: each gets the effort it
// supports, the headers report requested and effective effort, the conversation and budget stay,
// and an explicit "none" is refused where reasoning cannot be switched off.
CaseOutcome check_model_switch_reasoning();
CaseOutcome check_model_switch_reasoning_with(const AdapterOperations& operations);

// A readable document in a tool result arrives as its text; an unextracted PDF there becomes a
// notice without its bytes, but is refused as direct user content; a hosted search tool is refused
// with a text naming the missing executor.
CaseOutcome check_web_research_content();
CaseOutcome check_web_research_content_with(const AdapterOperations& operations);

// A tool image in the history of a text-only model becomes a disclosed notice joined with the
// tool's text, keeping the call id and the turns after it, and the limit check then passes.
CaseOutcome check_tool_image_history();
CaseOutcome check_tool_image_history_with(const AdapterOperations& operations);

}  // namespace pellorin::anthropic_contract
