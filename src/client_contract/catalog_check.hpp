// The client contract's MCP row: the tool list the MCP helper publishes when it serves receipts
// holds exactly its three tools, with hints that tell discovery and receipts apart from
// delegation, and delegation demanding an explicit model and task.
#pragma once

#include <functional>

#include "client_contract/entries.hpp"
#include "platform/json.hpp"

namespace pellorin::client_contract {

struct CatalogOperations {
  // The published JSON form of the helper's full tool list.
  std::function<platform::Json()> published_tool_list;
};

// The helper's full tool list, receipts included, in the form tools/list publishes.
const CatalogOperations& real_catalog_operations();

// published_mcp_tool_catalog, judged on the published form.
CheckOutcome check_published_mcp_tool_catalog();
CheckOutcome check_published_mcp_tool_catalog_with(const CatalogOperations& operations);

}  // namespace pellorin::client_contract
