// The client contract report: the eight checks, run once each in a fixed order, their entries
// grouped by the clients that rely on them.
#pragma once

#include "client_contract/catalog_check.hpp"
#include "client_contract/chat_checks.hpp"
#include "client_contract/claude_check.hpp"
#include "client_contract/responses_tool_roundtrip.hpp"
#include "platform/json.hpp"

namespace pellorin::client_contract {

// The report over the check entries of each contract (arrays, in check order): ten client
// entries, each carrying copies of its contract's entries, and the constant fields.
platform::Json build_client_report(platform::Json chat, platform::Json responses,
                                   platform::Json messages, platform::Json catalog);

struct ClientContractOperations {
  ChatOperations chat;
  ResponsesOperations responses;
  ClaudeCheckOperations claude;
  CatalogOperations catalog;
};

// Runs the checks in order (chat, Responses, Messages, catalog), each once, whatever the ones
// before gave, and builds the report. Never fails: a check's problem is its entry's failure text.
platform::Json run_client_contracts();
platform::Json run_client_contracts_with(const ClientContractOperations& operations);

}  // namespace pellorin::client_contract
