// The report of one Claude contract run: every case's outcome in run order, and the constant
// fields that tell an operator what the run did and did not touch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellorin::anthropic_contract {

struct ContractCheck {
  std::string id;
  bool ok = false;  // exactly when `error` is absent
  std::string summary;
  std::optional<std::string> error;  // the case's failure text
};

struct ContractReport {
  std::uint32_t schema_version = 0;
  std::string contract;
  std::string router_version;
  std::string mode;
  std::uint32_t provider_requests = 0;
  bool ok = false;  // exactly when every check is ok
  std::vector<ContractCheck> checks;
  std::string limitation;
};

// Appends the bare literal true or false.
void write_ok_entry(std::string& out, bool ok);

}  // namespace pellorin::anthropic_contract
