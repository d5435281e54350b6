/*
 * Formats a report's ok flags as unquoted boolean literals, appended in place.
 */
#include "anthropic_contract/report.hpp"

namespace pellorin::anthropic_contract {

void write_ok_entry(std::string& out, bool ok) { out += ok ? "true" : "false"; }

}  // namespace pellorin::anthropic_contract
