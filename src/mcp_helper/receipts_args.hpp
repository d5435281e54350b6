// The arguments of the router_receipts tool.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace pellorin::mcp_helper {

struct ReceiptsArgs {
  std::optional<std::string> receipt_id;  // none: list the receipts
};

// Reads the tool's argument value: an object whose only key may be "receipt_id" (a string, or
// null / absent for none), or an array of at most that one field. The error is the JSON
// reader's message form, which the tool call answers as invalid arguments. The receipt id's
// shape is checked by the caller.
std::expected<ReceiptsArgs, std::string> parse_receipts_args(const platform::Json& arguments);

}  // namespace pellorin::mcp_helper
