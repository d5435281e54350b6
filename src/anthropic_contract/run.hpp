// The Claude contract run: the fixed table of twelve cases, run in order, each once, into one
// report.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "anthropic_contract/outcomes.hpp"
#include "anthropic_contract/report.hpp"

namespace pellorin::anthropic_contract {

struct ContractCase {
  std::string_view id;
  std::string_view description;  // the check's summary
  std::function<CaseOutcome()> operation;
};

// Runs the built-in table and fills the report's constant fields.
ContractReport run_contract_cases();

// The same over any table: every case runs, in order, whatever the ones before it gave. An
// exception that escapes a case is that case's failure, with its what() as the text.
ContractReport run_cases(std::span<const ContractCase> cases);

}  // namespace pellorin::anthropic_contract
