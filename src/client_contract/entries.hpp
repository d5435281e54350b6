// The pieces every client contract check shares: its outcome, the report entries of one check and
// of one client, and the event frame from which the checks build their sample streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::client_contract {

// Nothing when the check passed, else its failure text.
using CheckOutcome = std::optional<std::string>;

// Nothing when `condition` holds, else `message`.
CheckOutcome failure_unless(bool condition, std::string_view message);

// {"id","ok":true} for a pass; {"error","id","ok":false} for a failure, an empty text included.
platform::Json check_entry(std::string_view id, CheckOutcome outcome);

// {"checks","id","ok","protocol"}; "ok" holds when every check is an object whose "ok" is the
// boolean true (no checks: true).
platform::Json client_entry(std::string_view id, std::string_view protocol, platform::Json checks);

}  // namespace pellorin::client_contract
