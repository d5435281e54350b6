#include "main/handlers/contract_report.hpp"

#include "platform/json.hpp"

namespace pellorin::main {

namespace {

using platform::OrderedJson;

OrderedJson check_json(const ContractCheck& check) {
  OrderedJson out = OrderedJson::object();
  out["id"] = check.id;
  out["ok"] = check.ok;
  out["summary"] = check.summary;
  if (check.error) out["error"] = *check.error;
  return out;
}

}  // namespace

std::expected<std::string, std::string> serialize_contract_report(const ContractReport& report) {
  try {
    OrderedJson out = OrderedJson::object();
    out["schema_version"] = report.schema_version;
    out["contract"] = report.contract;
    out["router_version"] = report.router_version;
    out["mode"] = report.mode;
    out["provider_requests"] = report.provider_requests;
    out["ok"] = report.ok;
    OrderedJson checks = OrderedJson::array();
    for (const ContractCheck& check : report.checks) checks.push_back(check_json(check));
    out["checks"] = std::move(checks);
    out["limitation"] = report.limitation;
    return platform::to_compact(out);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace pellorin::main
