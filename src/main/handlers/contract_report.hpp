// The report the Claude contract check prints: one line of compact JSON with its fields in
// declared order, so two runs can be compared as text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pellorin::main {

struct ContractCheck {
  std::string id;
  bool ok = false;
  std::string summary;
  std::optional<std::string> error;  // left out of the text when absent
};

struct ContractReport {
  std::uint32_t schema_version = 0;
  std::string contract;
  std::string router_version;
  std::string mode;
  std::uint32_t provider_requests = 0;
  bool ok = false;
  std::vector<ContractCheck> checks;
  std::string limitation;
};

// {"schema_version":..,"contract":..,"router_version":..,"mode":..,"provider_requests":..,
// "ok":..,"checks":[{"id":..,"ok":..,"summary":..[,"error":..]},..],"limitation":..}. The error
// side is the writer's failure text, which the mode reports through
// contract_report_serialize_error; our writer has no failure on these records, so every report
// currently yields its text.
std::expected<std::string, std::string> serialize_contract_report(const ContractReport& report);

}  // namespace pellorin::main
