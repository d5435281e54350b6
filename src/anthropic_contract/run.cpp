/*
 * Runs a fixed table of twelve contract cases and turns them into one report. run_cases fills the
 * constant report fields and calls each case through run_one, which turns an escaping
 * std::exception into that case's failure text. It then records one check per case in table order
 * and finally sets the report's ok flag from all checks. run_contract_cases passes the built-in
 * static table.
 */
#include "anthropic_contract/run.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <utility>

#include "anthropic_contract/cases.hpp"
#include "anthropic_contract/stream_cases.hpp"

namespace pellorin::anthropic_contract {
namespace {

// Copied into every report's limitation field.
constexpr std::string_view kLimitation =
    "Checks compiled adapter behavior only; does not test provider availability, credentials, "
    "models, or installed Claude UI compatibility.";

// The table is built once, on first use. Its order is the order of the checks in the report.
const std::array<ContractCase, 12>& contract_cases() {
  static const std::array<ContractCase, 12> kCases{{
      {"system_role_normalization",
       "Cloud message order and llama.cpp leading-system normalization",
       check_system_role_normalization},
      {"adaptive_thinking",
       "Adaptive/omitted thinking preserves effort and output budget without signed reasoning",
       check_adaptive_thinking},
      {"deferred_tool_search",
       "Deferred tool references resolve full schemas without cross-request state",
       check_deferred_tool_search},
      {"stream_finish_conversion",
       "Fragmented UTF-8, parallel tool arguments, usage and finish convert to Claude SSE",
       check_stream_finish_conversion},
      {"incomplete_stream_rejection",
       "Incomplete streams and malformed tool JSON cannot signal successful completion",
       check_incomplete_stream_rejection},
      {"model_switch_reasoning",
       "Model switching honors resolved effort capabilities without losing history",
       check_model_switch_reasoning},
      {"context_recovery",
       "Native overflow retains exact counts and activates Claude compaction recovery",
       check_context_recovery},
      {"count_prompt_parity",
       "Token counting and generation use identical system, tool and history content",
       check_count_prompt_parity},
      {"tool_image_history",
       "Text-only tool-history recovery preserves call identity without claiming image "
       "understanding",
       check_tool_image_history},
      {"interrupted_tool_stream",
       "Truncated tool argument streams cannot become completed tool calls",
       check_interrupted_tool_stream},
      {"web_research_content",
       "Readable documents retain content; unsupported tool attachments do not kill turns; server "
       "search is explicit",
       check_web_research_content},
      {"local_reasoning_history",
       "Unsigned local thinking survives streaming, tool replay and token counting without "
       "changing cloud behavior",
       check_local_reasoning_history},
  }};
  return kCases;
}

// A case that throws has failed; the run goes on with the next one.
CaseOutcome run_one(const ContractCase& contract_case) {
  try {
    // An empty outcome means the case passed.
    return contract_case.operation();
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

}  // namespace

ContractReport run_cases(std::span<const ContractCase> cases) {
  // No provider is contacted, hence provider_requests 0 and the deterministic_local mode. The
  // router_version comes from the PELLORIN_VERSION macro, and ok stays false until every case has
  // run.
  ContractReport report{
      .schema_version = 1,
      .contract = "claude_messages_adapter",
      .router_version = PELLORIN_VERSION,
      .mode = "deterministic_local",
      .provider_requests = 0,
      .ok = false,
      .checks = {},
      .limitation = std::string(kLimitation),
  };
  // One check per case, so the final size is known up front.
  report.checks.reserve(cases.size());
  for (const ContractCase& contract_case : cases) {
    CaseOutcome error = run_one(contract_case);
    // ok is derived from the absence of an error, which keeps ContractCheck's pairing of ok and
    // error.
    const bool ok = !error.has_value();
    report.checks.push_back(ContractCheck{.id = std::string(contract_case.id),
                                          .ok = ok,
                                          .summary = std::string(contract_case.description),
                                          .error = std::move(error)});
  }
  // all_of over no checks is true, so an empty table yields an ok report.
  report.ok = std::ranges::all_of(report.checks, &ContractCheck::ok);
  return report;
}

ContractReport run_contract_cases() { return run_cases(contract_cases()); }

}  // namespace pellorin::anthropic_contract
