// The client contract's Messages check: the whole Claude adapter contract, run once, its report
// embedded in the check entry.
#pragma once

#include <functional>
#include <vector>

#include "anthropic_contract/report.hpp"
#include "platform/json.hpp"

namespace pellorin::client_contract {

struct ClaudeCheckOperations {
  std::function<anthropic_contract::ContractReport()> run_contract_cases;
};

const ClaudeCheckOperations& real_claude_check_operations();

// Puts "checks" into `object`: one {"error"?,"id","ok","summary"} per check, in report order.
void checks_to_json(platform::Json& object,
                    const std::vector<anthropic_contract::ContractCheck>& checks);
// Puts "ok" into `object`.
void put_ok_member(platform::Json& object, bool ok);

// The report as a value tree, member by member.
platform::Json contract_report_to_json(const anthropic_contract::ContractReport& report);

// The "claude_messages_contract" entry: "id", "ok" (the report's "ok") and "report". Unlike the
// other checks it yields a finished entry.
platform::Json check_claude_messages_contract();
platform::Json check_claude_messages_contract_with(const ClaudeCheckOperations& operations);

}  // namespace pellorin::client_contract
