// The report the Claude contract check prints: one line of compact JSON with its fields in
// declared order, so two runs can be compared as text.
#pragma once

#include <expected>
#include <string>

#include "anthropic_contract/report.hpp"

namespace pellorin::main {

// {"schema_version":..,"contract":..,"router_version":..,"mode":..,"provider_requests":..,
// "ok":..,"checks":[{"id":..,"ok":..,"summary":..[,"error":..]},..],"limitation":..}. The error
// side is the writer's failure text, which the mode reports through
// contract_report_serialize_error; our writer has no failure on these records, so every report
// currently yields its text.
std::expected<std::string, std::string> serialize_contract_report(
    const anthropic_contract::ContractReport& report);

}  // namespace pellorin::main
