/*
 * Runs the Claude Messages adapter contract through a ClaudeCheckOperations and converts the
 * returned ContractReport to JSON member by member. Each contract check becomes one element of
 * "checks". The check entry built from it nests that JSON under "report" and copies the report's
 * "ok" to the top level.
 */
#include "client_contract/claude_check.hpp"

#include "anthropic_contract/run.hpp"

namespace pellorin::client_contract {

using platform::Json;

const ClaudeCheckOperations& real_claude_check_operations() {
  static const ClaudeCheckOperations kOperations{
      .run_contract_cases = anthropic_contract::run_contract_cases,
  };
  return kOperations;
}

void put_ok_member(Json& object, bool ok) { object["ok"] = ok; }

void checks_to_json(Json& object, const std::vector<anthropic_contract::ContractCheck>& checks) {
  Json list = Json::array();
  for (const anthropic_contract::ContractCheck& check : checks) {
    Json element = Json::object();
    element["id"] = check.id;
    put_ok_member(element, check.ok);
    element["summary"] = check.summary;
    // "error" appears only on checks that carry one; a passing check has no such member.
    if (check.error) element["error"] = *check.error;
    list.push_back(std::move(element));
  }
  object["checks"] = std::move(list);
}

Json contract_report_to_json(const anthropic_contract::ContractReport& report) {
  Json object = Json::object();
  object["schema_version"] = report.schema_version;
  object["contract"] = report.contract;
  object["router_version"] = report.router_version;
  object["mode"] = report.mode;
  object["provider_requests"] = report.provider_requests;
  put_ok_member(object, report.ok);
  checks_to_json(object, report.checks);
  // The report's own limitation text is kept alongside the members above.
  object["limitation"] = report.limitation;
  return object;
}

Json check_claude_messages_contract() {
  return check_claude_messages_contract_with(real_claude_check_operations());
}

Json check_claude_messages_contract_with(const ClaudeCheckOperations& operations) {
  Json report = contract_report_to_json(operations.run_contract_cases());
  // ok is read back from the converted report, so it is the value that put_ok_member wrote from
  // report.ok.
  const bool ok = platform::is_json_true(platform::find_member(report, "ok"));
  return {{"id", "claude_messages_contract"}, {"ok", ok}, {"report", std::move(report)}};
}

}  // namespace pellorin::client_contract
